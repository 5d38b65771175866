"""The installed manager under a real window manager (openbox) with a tray
host (trayer), used with the mouse and the keyboard only: a value typed into
a field is saved, every dialog opens focused on top of the main window and
closes with a click, the password prompt takes a typed password, and the
tray icon shows its whole picture at the size the tray gives it, with a tip
on hover."""
import os
import unittest

from vrmanager import TITLE, ManagerDesktop, hex_rgb, near
from vrtest import wait_for

ACCENT = hex_rgb("#7c6aef")
TRAY_BG = hex_rgb("#0f1117")


class ManagerDesktopTest(unittest.TestCase):
    def setUp(self):
        self.d = ManagerDesktop(self)
        self.main = self.d.start_manager()

    def field_text(self, entry):
        return self.d.tk(entry + " get")

    def wait_dialog(self, title):
        """The dialog titled title, shown, focused and above the main window."""
        d = self.d
        box = wait_for(lambda: d.visible_window(title), timeout=90)
        self.assertTrue(box, "no %r window" % title)
        self.assertTrue(wait_for(lambda: d.on_top(box), timeout=90),
                        "%r is not on top: %s" % (title, d.stacking()))
        order = d.stacking()
        self.assertGreater(order.index(int(box)), order.index(int(self.main)))
        self.assertIn("WM_TRANSIENT_FOR", d.prop(box, "WM_TRANSIENT_FOR"))
        self.assertTrue(wait_for(lambda: d.focused() == box, timeout=90), "%r has no focus" % title)
        return box

    def close_message_box(self, title):
        box = self.wait_dialog(title)
        self.d.click(".__tk__messagebox.ok")
        self.assertTrue(wait_for(lambda: not self.d.visible_window(title), timeout=90))
        return box

    def test_type_save_password_and_tray(self):
        d = self.d
        # Borderless, yet managed by the window manager, without a task-bar
        # button while shown.
        self.assertIn("Override Redirect State: no", d.run(["xwininfo", "-id", self.main]))
        self.assertIn("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0",
                      d.prop(self.main, "_NET_FRAME_EXTENTS"))
        self.assertTrue(wait_for(lambda: "_NET_WM_STATE_SKIP_TASKBAR" in d.prop(
            self.main, "_NET_WM_STATE"), timeout=90))

        # A click into the bit-rate field and typed keys: the text arrives.
        bitrate = d.tk("::vrprobe::field {Битрейт (kb/s)}")
        old = self.field_text(bitrate)
        d.click(bitrate)
        d.key("End", *(["BackSpace"] * len(old)))
        d.type("3100")
        self.assertTrue(wait_for(lambda: self.field_text(bitrate) == "3100", timeout=90),
                        self.field_text(bitrate))

        save = d.path_ending(".save_btn")
        d.scroll_into_view(save)
        d.click(save)
        self.close_message_box("Успех")
        with open(os.path.join(d.appdata, "Kestrava", "onvif.cfg"), encoding="utf-8") as f:
            self.assertIn("<bitrate_limit>3100</bitrate_limit>", f.read())

        # A password set through its dialog, typed with the keyboard.
        pwd_btn = d.path_ending(".pwd_btn")
        d.scroll_into_view(pwd_btn)
        d.click(pwd_btn)
        dialog = self.wait_dialog("Пароль администратора")
        d.type("s3cret")
        d.key("Tab")
        d.type("s3cret")
        d.click(d.tk("::vrprobe::find [lindex [lsearch -all -inline [winfo children .] "
                     ".admin_dialog*] end] {Сохранить}"))
        self.close_message_box("Готово")
        self.assertTrue(wait_for(lambda: not d.visible_window("Пароль администратора"), timeout=90))

        # Saving now asks for it: a wrong one is refused, the right one saves.
        d.scroll_into_view(save)
        d.click(save)
        prompt = self.wait_dialog("Сохранение настроек")
        d.type("wrong")
        d.key("Return")
        error = d.path_ending(".error_lbl")
        self.assertTrue(wait_for(lambda: d.tk(error + " cget -text") == "Неверный пароль!",
                                 timeout=90))
        d.type("s3cret")
        d.key("Return")
        self.assertTrue(wait_for(lambda: not d.visible_window("Сохранение настроек"), timeout=90))
        self.close_message_box("Успех")
        del dialog, prompt

        # "✕" hides the window into the tray; the icon is fitted to its place.
        d.click(".outer.title_bar.close_btn")
        self.assertTrue(wait_for(lambda: not d.visible_window(TITLE), timeout=90))
        x, y, w, h = d.tray_icon_geometry()
        self.assertLess(w, 64)
        pixels = d.grab(x, y, w, h, name="tray_icon")
        self.assertTrue(rounded_frame_whole(pixels), "\n".join(
            " ".join("%02x%02x%02x" % p for p in row) for row in pixels))

        # The tip shows the title while the pointer is over the icon.
        d.move(x + w // 2, y + h // 2)
        tip = wait_for(lambda: d.run(["xdotool", "search", "--onlyvisible", "--class",
                                      "KestravaTip"]).split(), timeout=90)
        self.assertTrue(tip, "no tip over the tray icon")
        self.assertEqual(d.tk(".tray_tip.text cget -text"), TITLE)
        d.move(x - 300, y + 300)
        self.assertTrue(wait_for(lambda: not d.run(["xdotool", "search", "--onlyvisible",
                                                    "--class", "KestravaTip"]).strip(),
                                 timeout=90))

        # "Показать окно": the window comes back and takes typed keys again.
        d.click_at(x + w // 2, y + h // 2, button=3)
        menu = wait_for(lambda: d.run(["xdotool", "search", "--onlyvisible", "--class",
                                       "Menu"]).split(), timeout=90)
        self.assertTrue(menu)
        first = d.tk("::vrprobe::box [lindex [lsearch -all -inline [winfo children .] .tray_menu*] end]")
        mx, my, mw, mh, _ = (int(v) for v in first.split())
        d.click_at(mx + 20, my + 8)  # the first of four items
        self.assertTrue(wait_for(lambda: d.visible_window(TITLE), timeout=90))
        d.scroll_into_view(bitrate)
        d.click(bitrate)
        d.key("End", "BackSpace", "BackSpace", "BackSpace", "BackSpace")
        d.type("2500")
        self.assertTrue(wait_for(lambda: self.field_text(bitrate) == "2500", timeout=90),
                        self.field_text(bitrate))


def rounded_frame_whole(pixels):
    """The outline of the tray picture's panel is seen on all four sides: on
    the middle row and column, going inwards from each edge, the accent
    colour comes before the panel's inside, and no side of it is cut off."""
    n = len(pixels)
    if n < 8 or any(len(row) != n for row in pixels):
        return False
    mid = n // 2

    def outline_on(line):
        # From the edge: background, then the outline, before the middle.
        for i, p in enumerate(line[:mid]):
            if near(p, ACCENT, 60) or (p[2] > 60 and p[2] > p[0] + 25):
                return i > 0 and near(line[0], TRAY_BG, 16)
        return False
    column = [row[mid] for row in pixels]
    sides = [pixels[mid], pixels[mid][::-1], column, column[::-1]]
    return all(outline_on(s) for s in sides)


if __name__ == "__main__":
    unittest.main()
