# Opens solid-coloured windows under known titles and changes them on
# command, one command a line on standard input; answers "ok" when done.
#   open NAME COLOUR W H X Y ?TYPE? TITLE...   (TYPE: normal or utility)
#   iconify NAME | resize NAME W H | raise NAME | destroy NAME | id NAME
wm withdraw .
proc reply {text} { puts $text; flush stdout }
proc command {line} {
    set words [split [string trim $line] " "]
    set cmd [lindex $words 0]
    set w .[lindex $words 1]
    switch -- $cmd {
        open {
            lassign [lrange $words 2 7] colour width height x y type
            set title [join [lrange $words 8 end] " "]
            catch {destroy $w}
            if {$title eq "-"} { set title "" }
            toplevel $w -background $colour -width $width -height $height
            if {$type eq "utility"} { wm attributes $w -type utility }
            wm title $w $title
            wm geometry $w ${width}x${height}+${x}+${y}
        }
        iconify { wm iconify $w }
        resize { wm geometry $w [lindex $words 2]x[lindex $words 3] }
        raise { raise $w; wm deiconify $w }
        destroy { destroy $w }
        id { update; reply [wm frame $w]; return }
    }
    update
    reply ok
}
fileevent stdin readable {
    if {[gets stdin line] < 0} { exit }
    if {[catch {command $line} err]} { reply "error $err" }
}
