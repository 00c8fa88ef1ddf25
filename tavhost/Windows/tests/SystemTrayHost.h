#pragma once
// The desktop pieces a smoke run of the real programs needs on a bare virtual X server, which has
// neither a tray nor a window manager:
// - VirtualDisplay: the X server the run uses: the one of $DISPLAY when there is one (xvfb-run),
//   else an Xvfb started for the test on a free display number and stopped with it.
// - SystemTrayHost: a system tray in the freedesktop manner. It owns the tray selection of screen
//   0 ("_NET_SYSTEM_TRAY_S0"), tells the clients so (the "MANAGER" message), and embeds every icon
//   that asks to dock (XEmbed) in a window of its own at the bottom right of the screen, so that a
//   test can tell which icons docked and whether each shows its picture.
// - KeyboardOf: types into a program's top-level window as a user does (XTEST key events after the
//   input focus was given to the window).
//
// Thread contract: SystemTrayHost answers its dock requests on a thread of its own; its members may
// be called from any thread. VirtualDisplay and KeyboardOf belong to the thread that made them.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/Process.h"

namespace tavrin::uitest {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // The display name (":99"); empty, with Error(), when none could be had.
  const std::string& Name() const { return name_; }
  const std::string& Error() const { return error_; }

 private:
  std::unique_ptr<testsupport::Process> server_;
  std::string name_;
  std::string error_;
};

class SystemTrayHost {
 public:
  explicit SystemTrayHost(const std::string& display);
  ~SystemTrayHost();
  SystemTrayHost(const SystemTrayHost&) = delete;
  SystemTrayHost& operator=(const SystemTrayHost&) = delete;

  // True once the tray owns its selection and has announced itself; else Error() says why.
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  // The icon windows docked so far, in the order they asked.
  std::vector<std::uint32_t> DockedIcons() const;
  // Whether the icon window is shown in the tray with its picture: it is mapped and its pixels on
  // the screen hold the colour given (0xRRGGBB) and another one besides.
  bool IconShows(std::uint32_t icon, std::uint32_t colour) const;

 private:
  void Run();
  void Dock(std::uint32_t icon);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t tray_ = 0;
  xcb_atom_t opcode_ = 0;
  xcb_atom_t xembed_ = 0;
  bool ready_ = false;
  std::string error_;
  mutable std::mutex lock_;
  std::vector<std::uint32_t> icons_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class KeyboardOf {
 public:
  explicit KeyboardOf(const std::string& display);
  ~KeyboardOf();
  KeyboardOf(const KeyboardOf&) = delete;
  KeyboardOf& operator=(const KeyboardOf&) = delete;

  // The top-level window whose title is the text (nothing while none is mapped).
  std::optional<std::uint32_t> FindWindow(const std::string& title) const;
  // Gives the window the input focus, as a click on it would.
  void Focus(std::uint32_t window);
  // Presses and releases the key of the keysym (0xff09 Tab, 0x20 space) `times` times; false when
  // the keyboard has no key for it.
  bool Press(std::uint32_t keysym, int times = 1);

 private:
  xcb_connection_t* connection_ = nullptr;
};

}  // namespace tavrin::uitest
