"""The installed manager used with the keyboard under openbox and trayer,
keys pressed through xdotool as a person presses them: Cyrillic and emoji
typed into and deleted from every field leave the process alive and the
sanitizers silent; a prompt keeps the typed password when the main window is
clicked; Escape closes every prompt, dialog, message box and the tray menu,
and Return saves the password dialog; no other X client can hand the
manager's interpreter a command; text pasted, copied, cut and typed over
through the X clipboard moves only whole characters, and a save never writes
a file XML cannot read."""
import os
import re
import subprocess
import unittest
import xml.dom.minidom

from vrmanager import TITLE, ManagerDesktop
from vrtest import wait_for

TYPED = "Оператор 😀 x"
# BackSpace presses that take TYPED back to "Оператор": "x", " ", "😀", " ".
TO_WORD = 4

ENTRIES = r"""
proc ::vrprobe::entries {w} {
    set out {}
    if {[winfo class $w] eq "Entry" && [winfo viewable $w]} { lappend out $w }
    foreach k [winfo children $w] { lappend out {*}[::vrprobe::entries $k] }
    return $out
}
"""


class KeyboardTest(unittest.TestCase):
    def setUp(self):
        self.d = ManagerDesktop(self)
        self.main = self.d.start_manager()
        self.d.tk(ENTRIES)

    def assert_alive(self):
        if self.d.manager.poll() is not None:
            self.fail("the manager died:\n" + self.d.output()[-4000:])

    def get(self, entry):
        return self.d.tk(entry + " get")

    def edit(self, entry):
        """Clicks at the end of the field's text, types TYPED and takes it
        away again with BackSpace: the field ends as it began."""
        d = self.d
        before = self.get(entry)
        x, y, w, h, _ = d.box(entry)
        self.click_field(entry, dx=w - 3)
        d.type(TYPED)
        self.assertTrue(wait_for(lambda: self.get(entry) == before + TYPED, timeout=90),
                        "%s: %r, the keyboard with %s" % (entry, self.get(entry), d.tk("focus")))
        d.key(*["BackSpace"] * TO_WORD)
        self.assertTrue(wait_for(lambda: self.get(entry) == before + "Оператор", timeout=90),
                        "%s: %r" % (entry, self.get(entry)))
        d.key(*["BackSpace"] * len("Оператор"))
        self.assertTrue(wait_for(lambda: self.get(entry) == before, timeout=90),
                        "%s: %r" % (entry, self.get(entry)))
        self.assert_alive()

    def click_field(self, entry, dx=None):
        self.d.click_field(entry, dx=dx)

    def dialog(self, pattern):
        return self.d.tk("lindex [lsearch -all -inline [winfo children .] %s] end" % pattern)

    def wait_shown(self, title):
        return self.d.wait_shown(title)

    def wait_gone(self, title):
        self.d.wait_gone(title)

    def test_typing_in_every_field_and_dialog_keys(self):
        d = self.d
        entries = d.tk("::vrprobe::entries .").split()
        self.assertGreaterEqual(len(entries), 12)
        for entry in entries:
            d.scroll_into_view(entry)
            self.edit(entry)

        # The password dialog: each field takes the same typing; Return saves,
        # Escape closes the message box that says so.
        pwd_btn = d.path_ending(".pwd_btn")
        d.scroll_into_view(pwd_btn)
        d.click(pwd_btn)
        self.wait_shown("Пароль администратора")
        dialog = self.dialog(".admin_dialog*")
        fields = [dialog + ".field1", dialog + ".field2"]
        for entry in fields:
            self.edit(entry)
        self.click_field(fields[0])
        d.type("s3cret")
        self.click_field(fields[1])
        d.type("s3cret")
        d.key("Return")
        self.wait_shown("Готово")
        d.key("Escape")
        self.wait_gone("Готово")
        self.wait_gone("Пароль администратора")

        # The prompt: its field takes the typing too; a click on the main
        # window in the middle of the password keeps the keyboard with it.
        save = d.path_ending(".save_btn")
        d.scroll_into_view(save)
        d.click(save)
        self.wait_shown("Сохранение настроек")
        prompt = self.dialog(".admin_prompt*")
        self.edit(prompt + ".entry")
        prompt_box = d.visible_window("Сохранение настроек")
        d.type("s3c")
        mx, my, mw, mh, _ = d.box(".")
        d.click_at(mx + 40, my + mh - 40)
        # The window manager gives the main window the keyboard; the prompt
        # takes it back.
        self.assertTrue(wait_for(lambda: d.focused() == prompt_box, timeout=90),
                        "the prompt did not get the keyboard back")
        d.type("ret")
        self.assertTrue(wait_for(lambda: self.get(prompt + ".entry") == "s3cret", timeout=90),
                        self.get(prompt + ".entry"))
        d.key("Return")
        self.wait_gone("Сохранение настроек")
        self.wait_shown("Успех")
        d.key("Escape")
        self.wait_gone("Успех")

        # Escape cancels the prompt and the dialog.
        d.click(save)
        self.wait_shown("Сохранение настроек")
        d.key("Escape")
        self.wait_gone("Сохранение настроек")
        self.assertTrue(wait_for(lambda: "Сохранение отменено" in d.tk(
            d.path_ending(".status_text") + " get 1.0 end"), timeout=90))
        d.scroll_into_view(pwd_btn)
        d.click(pwd_btn)
        self.wait_shown("Пароль администратора")
        dialog = self.dialog(".admin_dialog*")
        self.edit(dialog + ".field1")
        # Removing asks first: Escape there answers "Нет" and keeps the password.
        d.type("s3cret")
        d.click(dialog + ".buttons.remove")
        self.wait_shown("Подтверждение")
        self.assertEqual([d.tk(".__tk__messagebox.%s cget -text" % b) for b in ("yes", "no")],
                         ["Да", "Нет"])
        d.key("Escape")
        self.wait_gone("Подтверждение")
        self.assertTrue(wait_for(lambda: d.focused() == d.visible_window("Пароль администратора"),
                                 timeout=90))
        d.key("Escape")
        self.wait_gone("Пароль администратора")
        self.assertTrue(os.path.exists(os.path.join(d.appdata, "Kestrava", "admin_security.json")))
        self.assert_alive()
        out = d.output()
        self.assertNotIn("AddressSanitizer", out)
        self.assertNotIn("runtime error", out)

    def test_tray_menu_beside_pointer_and_escape(self):
        d = self.d
        d.click(".outer.title_bar.close_btn")
        self.assertTrue(wait_for(lambda: not d.visible_window(TITLE), timeout=90))
        ix, iy, iw, ih = d.tray_icon_geometry()
        x, y = ix + iw // 2, iy + ih // 2
        menu = d.tk("lindex [lsearch -all -inline [winfo children .] .tray_menu*] end")
        # Closed with Escape, the menu opens again on the next click.
        for button in (3, 1, 3):
            d.click_at(x, y, button=button)
            self.assertTrue(wait_for(lambda: d.tk("winfo viewable " + menu) == "1", timeout=90))
            mx, my, mw, mh, _ = d.box(menu)
            self.assertFalse(mx <= x < mx + mw and my <= y < my + mh,
                             "the menu opened under the pointer")
            self.assertEqual(d.tk(menu + " index active"), "none")
            self.assertEqual(d.tk(menu + " cget -bg"), "#1a1d2e")
            d.key("Escape")
            self.assertTrue(wait_for(lambda: d.tk("winfo viewable " + menu) == "0", timeout=90))
        self.assertFalse(d.visible_window(TITLE))
        self.assert_alive()


# Half of a character beyond U+FFFF, as Tcl would hand it on: a surrogate
# written as three bytes.
SURROGATE_HALF = re.compile(rb"\xed[\xa0-\xbf][\x80-\xbf]")


class ClipboardTest(unittest.TestCase):
    """The Логин field used with the X clipboard (xclip) and the keyboard."""

    def setUp(self):
        self.d = ManagerDesktop(self, tray=False)
        self.d.start_manager()
        self.login = self.d.tk("::vrprobe::field {Логин}")
        self.d.scroll_into_view(self.login)

    def get(self):
        return self.d.tk(self.login + " get")

    def fill(self, text):
        """Empties the field and types text; the cursor stays at its end."""
        d = self.d
        d.click_field(self.login)
        d.key("End", *["BackSpace"] * len(self.get()))
        self.assertTrue(wait_for(lambda: self.get() == "", timeout=90), self.get())
        if text:
            d.type(text)
            self.assertTrue(wait_for(lambda: self.get() == text, timeout=90), self.get())

    def clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.d.env,
                              capture_output=True, timeout=60).stdout

    def save(self):
        """Presses Сохранить: the title and text of the message box it shows."""
        d = self.d
        save = d.path_ending(".save_btn")
        d.scroll_into_view(save)
        d.click(save)
        title = wait_for(lambda: next((t for t in ("Успех", "Ошибка") if d.visible_window(t)), ""),
                         timeout=90)
        self.assertTrue(title, "no message box after Сохранить")
        d.wait_shown(title)
        text = d.tk(".__tk__messagebox.msg cget -text")
        d.key("Escape")
        d.wait_gone(title)
        return title, text

    def saved_usernames(self):
        """The user name in both master files, each parsed as XML."""
        names = []
        for name in ("onvif.cfg", "vidrelay.cfg"):
            path = os.path.join(self.d.appdata, "Kestrava", name)
            try:
                doc = xml.dom.minidom.parse(path)
            except Exception as e:
                self.fail("%s is no XML: %s" % (name, e))
            node = doc.getElementsByTagName("username")[0].firstChild
            names.append(node.data if node else "")
        return names

    def test_pasted_control_characters_are_refused(self):
        pasted = "оп\x01\x0bер\x1b😀\nвтор\tая"
        self.fill("")
        subprocess.run(["xclip", "-selection", "clipboard"], input=pasted.encode(), env=self.d.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.d.key("ctrl+v")
        self.assertTrue(wait_for(lambda: self.get() == pasted, timeout=90), repr(self.get()))
        self.assertEqual(self.save(), ("Ошибка", "'Логин' содержит недопустимые символы"))
        self.assertEqual(self.saved_usernames(), ["admin", "admin"])

    def test_copy_cut_and_typing_over_move_whole_characters(self):
        d = self.d
        # Half the emoji selected from the keyboard: the whole of it is copied.
        self.fill("ab😀cd")
        d.key("Home", "Right", "Right", "shift+Right", "ctrl+c")
        self.assertTrue(wait_for(lambda: self.clipboard() == "😀".encode(), timeout=90),
                        self.clipboard())
        d.key("End", "ctrl+v")
        self.assertTrue(wait_for(lambda: self.get() == "ab😀cd😀", timeout=90), repr(self.get()))
        d.key("Home", "Right", "Right", "shift+Right", "ctrl+x")
        self.assertTrue(wait_for(lambda: self.get() == "abcd😀", timeout=90), repr(self.get()))
        self.assertEqual(self.clipboard(), "😀".encode())
        self.assertNotRegex(self.clipboard(), SURROGATE_HALF)
        # Typed over a selection that ends inside the emoji: the emoji goes.
        self.fill("ab😀")
        d.key("End", "shift+Left")
        d.type("Z")
        self.assertTrue(wait_for(lambda: self.get() == "abZ", timeout=90), repr(self.get()))
        d.key("ctrl+v")
        self.assertTrue(wait_for(lambda: self.get() == "abZ😀", timeout=90), repr(self.get()))
        self.assertEqual(self.save(), ("Успех", "Настройки сохранены!"))
        self.assertEqual(self.saved_usernames(), ["abZ😀", "abZ😀"])


class SendTest(unittest.TestCase):
    def test_other_client_cannot_send(self):
        d = ManagerDesktop(self, tray=False)
        d.start_manager()
        marker = os.path.join(d.tmp, "sent")
        script = os.path.join(d.tmp, "other.tcl")
        with open(script, "w") as f:
            f.write("wm withdraw .\n"
                    "set others [lsearch -all -inline -not -exact [winfo interps] [tk appname]]\n"
                    "puts \"interps: $others\"\n"
                    "foreach app {tk launcher hubpanel} {\n"
                    "    puts \"send $app: [catch {send $app [list exec touch %s]}]\"\n"
                    "}\n"
                    "exit\n" % marker)
        r = subprocess.run(["wish", script], env=d.env, capture_output=True, text=True, timeout=120)
        self.assertIn("interps: \n", r.stdout)
        for app in ("tk", "launcher", "hubpanel"):
            self.assertIn("send %s: 1" % app, r.stdout)
        self.assertFalse(os.path.exists(marker))
        self.assertIsNone(d.manager.poll())


if __name__ == "__main__":
    unittest.main()
