"""The installed manager's own window frame under openbox, used with the
mouse: the title-bar buttons change only their background under the pointer,
the bar drags the window, "─" minimises to the task bar and the task bar
brings it back borderless; on a small screen without a tray host the event
log keeps its scroll bar, the password dialog's buttons fit, and "✕"
minimises instead of hiding the window with no way back; two managers
started together leave one, whose window is placed and framed by openbox."""
import os
import unittest

from vrmanager import TITLE, ManagerDesktop, hex_rgb, near
from vrtest import wait_for

COLORS_HEX = {"red": "#f87171", "red_bg": "#2e1215", "surface2": "#21253a",
              "text_dim": "#7d859e", "header_bg": "#161929"}
COLORS = {k: hex_rgb(v) for k, v in COLORS_HEX.items()}


class TitleBarTest(unittest.TestCase):
    def setUp(self):
        self.d = ManagerDesktop(self)
        self.main = self.d.start_manager()

    def test_hover_drag_minimise_restore(self):
        d = self.d
        for name, hover, glyph in (("close_btn", "red_bg", "red"), ("min_btn", "surface2", "text_dim")):
            button = ".outer.title_bar." + name
            x, y, w, h, _ = d.box(button)
            d.move(x + 3, y + 3)
            self.assertTrue(wait_for(lambda: d.tk(button + " cget -bg") == COLORS_HEX[hover],
                                     timeout=90))
            pixels = [p for row in d.grab(x, y, w, h, name="hover_" + name) for p in row]
            self.assertEqual(pixels[0], COLORS[hover])
            # The glyph keeps its own colour: nothing darker than the
            # background, some pixels in the glyph's colour.
            self.assertFalse([p for p in pixels if sum(p) < sum(COLORS[hover]) - 12], name)
            self.assertTrue([p for p in pixels if near(p, COLORS[glyph], 30)], name)
            d.move(x - 200, y + 300)
            self.assertTrue(wait_for(lambda: d.tk(button + " cget -bg") == COLORS_HEX["header_bg"],
                                     timeout=90))

        # Dragged by its title.
        x0, y0, _, _, _ = d.box(".")
        tx, ty, _, _, _ = d.box(".outer.title_bar.title")
        d.move(tx + 5, ty + 5)
        d.xdo("mousedown", 1)
        for step in range(1, 6):
            d.move(tx + 5 + 20 * step, ty + 5 + 10 * step)
        d.xdo("mouseup", 1)
        self.assertTrue(wait_for(lambda: d.box(".")[:2] == (x0 + 100, y0 + 50), timeout=90),
                        d.box("."))

        # "─" minimises to the task bar; activated from there it comes back
        # borderless, without the task-bar button.
        d.click(".outer.title_bar.min_btn")
        self.assertTrue(wait_for(lambda: "Iconic" in d.prop(self.main, "WM_STATE"), timeout=90))
        self.assertNotIn("SKIP_TASKBAR", d.prop(self.main, "_NET_WM_STATE"))
        x, y, _, _, _ = d.box(".outer.title_bar.min_btn")
        d.move(x - 200, y + 300)
        d.xdo("windowactivate", self.main)
        self.assertTrue(wait_for(lambda: d.visible_window(TITLE), timeout=90))
        # Back without the pointer over it, "─" shows no hover colour.
        self.assertEqual(d.tk(".outer.title_bar.min_btn cget -bg"), COLORS_HEX["header_bg"])
        self.assertEqual(d.tk(".outer.title_bar.min_btn cget -state"), "normal")
        self.assertTrue(wait_for(lambda: "SKIP_TASKBAR" in d.prop(self.main, "_NET_WM_STATE"),
                                 timeout=90))
        self.assertIn("= 0, 0, 0, 0", d.prop(self.main, "_NET_FRAME_EXTENTS"))


class LooksTest(unittest.TestCase):
    """Linux wording, the dark theme on Tk's own message boxes, a greyed
    disabled Stop button and padded field text."""

    def test_wording_message_boxes_and_buttons(self):
        d = ManagerDesktop(self, tray=False)
        d.start_manager()
        check = d.find("  Запускать при входе в систему")

        stop = d.path_ending(".stop_btn")
        d.scroll_into_view(stop)
        x, y, w, h, _ = d.box(stop)
        pixels = [p for row in d.grab(x, y, w, h, name="stop_disabled") for p in row]
        coloured = [p for p in pixels if max(p) - min(p) > 80]
        self.assertFalse(coloured, "%d coloured pixels on the disabled Stop button, such as %s"
                         % (len(coloured), coloured[:3]))

        login = d.tk("::vrprobe::field {Логин}")
        d.scroll_into_view(login)
        x, y, w, h, _ = d.box(login)
        rows = d.grab(x, y, w, h, name="login_field")
        text_columns = [c for c in range(w) if any(sum(rows[r][c]) > 450 for r in range(h))]
        self.assertTrue(text_columns)
        self.assertGreaterEqual(text_columns[0], 4)

        # Autostart switched on and saved: said without naming Windows, in a
        # message box of the dark theme with a Russian button.
        d.scroll_into_view(check)
        d.click(check)
        save = d.path_ending(".save_btn")
        d.scroll_into_view(save)
        d.click(save)
        self.assertTrue(wait_for(lambda: d.visible_window("Успех"), timeout=90))
        box = ".__tk__messagebox"
        self.assertEqual(d.tk(box + ".ok cget -text"), "ОК")
        x, y, w, h, _ = d.box(box)
        pixels = [p for row in d.grab(x, y, w, h, name="message_box") for p in row]
        dark = [p for p in pixels if near(p, hex_rgb("#0f1117"), 12)]
        self.assertGreater(len(dark), len(pixels) // 2, "the message box is not dark")
        self.assertLess(len([p for p in pixels if sum(p) > 3 * 200]), len(pixels) // 20)
        d.click(box + ".ok")
        self.assertTrue(wait_for(lambda: not d.visible_window("Успех"), timeout=90))
        log = d.tk(d.path_ending(".status_text") + " get 1.0 end")
        self.assertIn("  Добавлено в автозагрузку\n", log)
        self.assertNotIn("Windows", log)

        # "Готово": each of its lines fits on one line of the box.
        pwd_btn = d.path_ending(".pwd_btn")
        d.scroll_into_view(pwd_btn)
        d.click(pwd_btn)
        self.assertTrue(wait_for(lambda: d.visible_window("Пароль администратора"), timeout=90))
        d.type("s3cret")
        d.key("Tab")
        d.type("s3cret")
        d.key("Return")
        self.assertTrue(wait_for(lambda: d.visible_window("Готово"), timeout=90))
        self.assertEqual(d.tk(r"""
            set w .__tk__messagebox.msg
            set room [winfo pixels $w [$w cget -wraplength]]
            set widest 0
            foreach line [split [$w cget -text] \n] {
                set widest [expr {max($widest, [font measure [$w cget -font] $line])}]
            }
            expr {$widest <= $room}"""), "1")
        x, y, w, h, _ = d.box(box)
        d.grab(x, y, w, h, name="done_box")
        d.click(box + ".ok")
        self.assertTrue(wait_for(lambda: not d.visible_window("Готово"), timeout=90))
        self.assertIsNone(d.manager.poll())


class SmallScreenWithoutTrayTest(unittest.TestCase):
    def setUp(self):
        self.d = ManagerDesktop(self, tray=False, width=1280, height=720)
        self.main = self.d.start_manager()

    def test_log_scrollbar_password_buttons_and_close(self):
        d = self.d
        self.assertEqual(d.box(".")[2], 720)
        log_sb = d.path_ending(".log_sb")
        d.scroll_into_view(log_sb)
        x, y, w, h, viewable = d.box(log_sb)
        self.assertTrue(viewable)
        self.assertGreaterEqual(w, 8)
        wx, _, ww, _, _ = d.box(".")
        self.assertLessEqual(x + w, wx + ww)
        # Dark scroll bars: flat, without the light ring around them.
        for sb in (log_sb, ".outer.content_area.scrollbar"):
            self.assertEqual(d.tk(sb + " cget -highlightthickness"), "0")
            self.assertEqual(d.tk(sb + " cget -activebackground"), "#21253a")
        pixels = [p for row in d.grab(x, y, w, h, name="log_scrollbar") for p in row]
        self.assertFalse([p for p in pixels if sum(p) > 3 * 90], "light pixels in the scroll bar")

        # A password, then the dialog with its three buttons.
        pwd_btn = d.path_ending(".pwd_btn")
        for _ in range(2):
            d.scroll_into_view(pwd_btn)
            d.click(pwd_btn)
            self.assertTrue(wait_for(lambda: d.visible_window("Пароль администратора"), timeout=90))
            dialog = d.tk("lindex [lsearch -all -inline [winfo children .] .admin_dialog*] end")
            if d.tk("winfo exists %s.buttons.remove" % dialog) == "1":
                break
            d.type("s3cret")
            d.key("Tab")
            d.type("s3cret")
            d.click(dialog + ".buttons.save")
            self.assertTrue(wait_for(lambda: d.visible_window("Готово"), timeout=90))
            d.click(".__tk__messagebox.ok")
            self.assertTrue(wait_for(lambda: not d.visible_window("Пароль администратора"),
                                     timeout=90))
        remove = dialog + ".buttons.remove"
        label = d.tk("lindex [%s find withtag all] end" % remove)
        x0, _, x1, _ = (int(v) for v in d.tk("%s bbox %s" % (remove, label)).split())
        self.assertGreaterEqual(x0, 4)
        self.assertLessEqual(x1, int(d.tk("winfo width " + remove)) - 4)
        dx, dy, dw, dh, _ = d.box(dialog)
        d.grab(dx, dy, dw, dh, name="password_dialog")
        for b in ("save", "remove", "cancel"):
            bx, _, bw, _, _ = d.box(dialog + ".buttons." + b)
            self.assertGreaterEqual(bx - dx, 8, b)
            self.assertGreaterEqual(dx + dw - (bx + bw), 8, b)
        d.click(dialog + ".buttons.cancel")
        self.assertTrue(wait_for(lambda: not d.visible_window("Пароль администратора"), timeout=90))

        # No tray host: "✕" minimises to the task bar and says why.
        d.click(".outer.title_bar.close_btn")
        self.assertTrue(wait_for(lambda: "Iconic" in d.prop(self.main, "WM_STATE"), timeout=90))
        self.assertIn("Системный трей недоступен: окно свёрнуто на панель задач",
                      d.tk(d.path_ending(".status_text") + " get 1.0 end"))
        self.assertEqual(d.manager.poll(), None)


class TwoLaunchesTest(unittest.TestCase):
    def test_two_at_once_leave_one_placed_and_managed_window(self):
        d = ManagerDesktop(self, tray=False)
        both = [d.spawn([os.path.join(d.dist, "launcher")]) for _ in range(2)]
        self.assertTrue(wait_for(lambda: any(p.poll() is not None for p in both), timeout=120))
        ended = [p.returncode for p in both if p.poll() is not None]
        self.assertEqual(ended, [0])
        window = wait_for(lambda: d.visible_window(TITLE), timeout=120)
        self.assertTrue(window, "no window shown")
        self.assertTrue(wait_for(lambda: "Normal" in d.prop(window, "WM_STATE"), timeout=90),
                        "the window manager does not manage the window")

        def geometry():
            g = dict(line.split("=") for line in
                     d.run(["xdotool", "getwindowgeometry", "--shell", window]).split())
            return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
        # Where the manager places itself on a 1280 x 1024 screen.
        self.assertTrue(wait_for(lambda: geometry() == (280, 102, 720, 819), timeout=90), geometry())
        # Managed, "✕" works: without a tray host it minimises to the task bar.
        x, y, w, h = geometry()
        d.click_at(x + w - 18, y + 21)
        self.assertTrue(wait_for(lambda: "Iconic" in d.prop(window, "WM_STATE"), timeout=90))
        self.assertEqual([p.poll() is None for p in both].count(True), 1)


if __name__ == "__main__":
    unittest.main()
