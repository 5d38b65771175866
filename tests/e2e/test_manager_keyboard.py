"""The installed manager used with the keyboard under openbox and trayer,
keys pressed through xdotool as a person presses them: Cyrillic and emoji
typed into and deleted from every field leave the process alive and the
sanitizers silent; a prompt keeps the typed password when the main window is
clicked; Escape closes every prompt, dialog, message box and the tray menu,
and Return saves the password dialog; no other X client can hand the
manager's interpreter a command."""
import os
import subprocess
import unittest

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
        """Clicks into the field and waits for the click to have given it
        the keyboard: xdotool's keys may otherwise reach the server first."""
        self.d.click(entry, dx=dx)
        self.assertTrue(wait_for(lambda: self.d.tk("focus") == entry, timeout=90),
                        "%s did not take the keyboard: %s" % (entry, self.d.tk("focus")))

    def dialog(self, pattern):
        return self.d.tk("lindex [lsearch -all -inline [winfo children .] %s] end" % pattern)

    def wait_shown(self, title):
        box = wait_for(lambda: self.d.visible_window(title), timeout=90)
        self.assertTrue(box, "no %r window" % title)
        self.assertTrue(wait_for(lambda: self.d.focused() == box, timeout=90),
                        "%r has no focus" % title)
        return box

    def wait_gone(self, title):
        self.assertTrue(wait_for(lambda: not self.d.visible_window(title), timeout=90),
                        "%r is still shown" % title)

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
