/*
 * Gives a test an X display, a system tray to dock icons in and a source of key events.
 * VirtualDisplay comes first, because the name it settles on is what the other two classes connect
 * to, each over a connection of its own. The tray's constructor claims the selection, then starts
 * a thread whose loop turns dock requests into Dock calls; the docked windows go into a list under
 * a mutex, which callers copy. IconShows queries the X server from the calling thread over the
 * same connection. For keys the order is FindWindow, Focus, Press, since key events go to the
 * focused window.
 */
#include "tavhost/Windows/tests/SystemTrayHost.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tavrin::uitest {

namespace {

using namespace std::chrono_literals;

// XCB hands out replies allocated with malloc, so they must be released with free and not with
// delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Waits for the server's answer. The 0 (only_if_exists) makes the server create an atom that does
// not exist yet, so XCB_ATOM_NONE comes back only when the request itself failed.
xcb_atom_t Intern(xcb_connection_t* connection, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Steps through the roots of the display. With one screen, number 0 gives that screen; number 1
// uses up the iterator (rem falls to 0) and gives nullptr.
xcb_screen_t* ScreenOf(xcb_connection_t* connection, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem && i < number; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

// Queues the event without flushing; the caller flushes once its other requests are queued too. A
// 32-bit client message carries five data words, so the list must not be longer than that.
void SendClientMessage(xcb_connection_t* connection, xcb_window_t to, xcb_window_t about, xcb_atom_t type,
                       std::uint32_t mask, std::initializer_list<std::uint32_t> data) {
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = about;
  event.type = type;
  int i = 0;
  for (std::uint32_t value : data) event.data.data32[i++] = value;
  // With an empty mask the server delivers the event to the client that created the window, which
  // is how an icon's program gets its XEMBED message. With a mask it goes to the clients that
  // selected those events on the window.
  xcb_send_event(connection, 0, to, mask, reinterpret_cast<const char*>(&event));
}

// Reads the line a child writes on its standard output (up to the line break) within the limit.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits in slices of 100 ms so that the deadline is checked again even when the child stays
  // silent. At the deadline or at end of file the text read so far is returned, so an empty result
  // means that no text came before the line ended or the wait did.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

// ---- VirtualDisplay ----

VirtualDisplay::VirtualDisplay() {
  // A DISPLAY that is set but empty counts as unset. When this branch is taken server_ stays null,
  // so the destructor leaves the display running.
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    name_ = display;
    return;
  }
  // Xvfb picks a free display number and writes it on the descriptor given.
  testsupport::ProcessStart start;
  start.Arguments = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  start.Output = testsupport::Redirect::Pipe();
  start.Errors = testsupport::Redirect::Null();
  server_ = std::make_unique<testsupport::Process>(std::move(start));
  if (!server_->Started()) {
    error_ = "Xvfb did not start: " + server_->Error();
    return;
  }
  // Blocks until Xvfb has chosen its display: a line "99" becomes the name ":99". Descriptor 1 in
  // the arguments is the child's standard output, the pipe read here.
  const std::string number = ReadLine(server_->OutputPipe(), 30s);
  if (number.empty()) {
    error_ = "Xvfb named no display";
    return;
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (server_ && server_->Started()) server_->Stop();
}

// ---- SystemTrayHost ----

SystemTrayHost::SystemTrayHost(const std::string& display) {
  int screenNumber = 0;
  // xcb_connect returns an object even when it fails, so the failure has to be asked for, and the
  // object still needs the disconnect in the destructor.
  connection_ = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    error_ = "cannot open the display " + display;
    return;
  }
  xcb_screen_t* screen = ScreenOf(connection_, screenNumber);
  if (!screen) {
    error_ = "the display has no screen " + std::to_string(screenNumber);
    return;
  }
  const xcb_atom_t selection = Intern(connection_, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
  opcode_ = Intern(connection_, "_NET_SYSTEM_TRAY_OPCODE");
  xembed_ = Intern(connection_, "_XEMBED");
  const xcb_atom_t manager = Intern(connection_, "MANAGER");
  const xcb_atom_t orientation = Intern(connection_, "_NET_SYSTEM_TRAY_ORIENTATION");

  // A grey strip at the bottom right, above the programs' windows (there is no window manager).
  tray_ = xcb_generate_id(connection_);
  // The server reads these values in the order of the mask bits, lowest first, whatever order the
  // mask is written in: background pixel, override-redirect, event mask.
  const std::uint32_t values[] = {0x808080, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  // On a screen of 1280x1024 the strip starts at x 1120, y 984.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tray_, screen->root,
                    static_cast<std::int16_t>(screen->width_in_pixels - 160),
                    static_cast<std::int16_t>(screen->height_in_pixels - 40), 160, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const std::uint32_t horizontal = 0;
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, tray_, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
  xcb_map_window(connection_, tray_);
  xcb_set_selection_owner(connection_, tray_, selection, XCB_CURRENT_TIME);
  // Setting a selection owner has no reply, so the owner is read back. A missing reply counts as a
  // failure too.
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr));
  if (!owner || owner->owner != tray_) {
    error_ = "another program owns the tray of the display";
    return;
  }
  // Sent after the ownership is confirmed, so a client that reacts to it by looking up the
  // selection owner finds the tray window.
  SendClientMessage(connection_, screen->root, screen->root, manager, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                    {XCB_CURRENT_TIME, selection, tray_, 0, 0});
  xcb_flush(connection_);
  // Set before the thread starts and not changed afterwards, which lets other threads read it
  // without the lock. The thread comes last because Run and Dock use the atoms and the tray window
  // set above.
  ready_ = true;
  thread_ = std::thread([this] { Run(); });
}

// The thread must have ended before the connection it uses is closed. After a failed constructor
// there is no thread to join.
SystemTrayHost::~SystemTrayHost() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (connection_) xcb_disconnect(connection_);
}

void SystemTrayHost::Run() {
  const int fd = xcb_get_file_descriptor(connection_);
  while (!stop_ && !xcb_connection_has_error(connection_)) {
    pollfd ready{fd, POLLIN, 0};
    // The result is ignored on purpose of the loop below: a reply awaited on another thread can
    // make XCB read events into its own queue, and the descriptor then shows nothing to read.
    // Draining the queue after a timeout as well picks those up, and the timeout also lets stop_
    // be noticed.
    poll(&ready, 1, 100);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      // The top bit marks an event sent by another client with SendEvent, as dock requests are; it
      // is masked off before the type is compared.
      if ((event->response_type & ~0x80) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // SYSTEM_TRAY_REQUEST_DOCK (0) names the icon window.
        if (message->type == opcode_ && message->format == 32 && message->data.data32[1] == 0)
          Dock(message->data.data32[2]);
      }
      std::free(event);
    }
  }
}

// Runs on the tray's thread alone, the one place that adds icons, so the index read under the
// first lock still holds at the push. The lock is not held during the X requests.
void SystemTrayHost::Dock(std::uint32_t icon) {
  std::size_t index = 0;
  {
    std::lock_guard guard(lock_);
    index = icons_.size();
  }
  // Slots are 36 pixels apart: the first icons stand at x 4, 40, 76 and 112. Four icons of 32
  // pixels fit in the 160 pixel strip.
  xcb_reparent_window(connection_, icon, tray_, static_cast<std::int16_t>(4 + 36 * index), 4);
  const std::uint32_t size[] = {32, 32};
  xcb_configure_window(connection_, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  // XEMBED_EMBEDDED_NOTIFY (0): embedded in the tray, protocol version 0.
  SendClientMessage(connection_, icon, icon, xembed_, XCB_EVENT_MASK_NO_EVENT, {XCB_CURRENT_TIME, 0, 0, tray_, 0});
  xcb_map_window(connection_, icon);
  xcb_flush(connection_);
  // Listed after the flush, so an icon that a test sees in the list has had its requests sent.
  std::lock_guard guard(lock_);
  icons_.push_back(icon);
}

std::vector<std::uint32_t> SystemTrayHost::DockedIcons() const {
  std::lock_guard guard(lock_);
  return icons_;
}

bool SystemTrayHost::IconShows(std::uint32_t icon, std::uint32_t colour) const {
  if (!ready_) return false;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, icon), nullptr));
  // Viewable means that the window and all its ancestors are mapped.
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
  // What the screen shows of the icon: the tray is kept above the programs' windows.
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  // The server handles the requests of a connection in order, so the tray is raised before the
  // image below is taken.
  xcb_configure_window(connection_, tray_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, icon), nullptr));
  if (!geometry || geometry->width == 0 || geometry->height == 0) return false;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, icon, 0, 0, geometry->width, geometry->height, ~0u),
      nullptr));
  if (!image || image->depth < 24) return false;
  const std::uint8_t* pixels = xcb_get_image_data(image.get());
  const int length = xcb_get_image_data_length(image.get());
  // Allows a difference of 32 per channel: for an expected 0xff, 0xdf still matches and 0xde does
  // not.
  auto near = [](int a, int b) { return std::abs(a - b) <= 0x20; };
  bool hasColour = false, hasOther = false;
  // 32 bits a pixel, blue first.
  for (int i = 0; i + 3 < length; i += 4) {
    const int b = pixels[i], g = pixels[i + 1], r = pixels[i + 2];
    const bool same = near(r, (colour >> 16) & 0xff) && near(g, (colour >> 8) & 0xff) && near(b, colour & 0xff);
    (same ? hasColour : hasOther) = true;
  }
  // A window filled with a single colour fails, even if it is the right one: a picture needs a
  // second colour beside it.
  return hasColour && hasOther;
}

// ---- KeyboardOf ----

KeyboardOf::KeyboardOf(const std::string& display) { connection_ = xcb_connect(display.c_str(), nullptr); }

KeyboardOf::~KeyboardOf() {
  if (connection_) xcb_disconnect(connection_);
}

// Looks at the direct children of the root, which is enough where no window manager puts programs'
// windows into frames. The title must match exactly; of several matches the lowest in the stacking
// order is returned, as the server lists children from bottom to top.
std::optional<std::uint32_t> KeyboardOf::FindWindow(const std::string& title) const {
  if (xcb_connection_has_error(connection_)) return std::nullopt;
  xcb_screen_t* screen = ScreenOf(connection_, 0);
  const xcb_atom_t name = Intern(connection_, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Intern(connection_, "UTF8_STRING");
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen->root), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // The length counts units of four bytes, so up to 1024 bytes of the title are read. A window
    // without this property gives an empty text.
    Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, children[i], name, utf8, 0, 256), nullptr));
    if (!property) continue;
    const std::string shown(static_cast<const char*>(xcb_get_property_value(property.get())),
                            static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
    if (shown == title) return children[i];
  }
  return std::nullopt;
}

void KeyboardOf::Focus(std::uint32_t window) {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(connection_);
}

// The keys go to whichever window has the focus, so Focus comes first. With times at 0 nothing is
// typed and the result is still true if the key exists.
bool KeyboardOf::Press(std::uint32_t keysym, int times) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  // Both ends count: keycodes 8 to 255 give 248.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!mapping) return false;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perKey = mapping->keysyms_per_keycode;
  std::optional<std::uint8_t> keycode;
  // Compares the first keysym of a key, the one without Shift, so a symbol that needs Shift is not
  // found. With 7 keysyms a key and a lowest keycode of 8, key 15 is looked up at index 105 and
  // stands for keycode 23.
  for (int key = 0; key < count && !keycode; ++key)
    if (keysyms[key * perKey] == keysym) keycode = static_cast<std::uint8_t>(setup->min_keycode + key);
  if (!keycode) return false;
  for (int i = 0; i < times; ++i) {
    xcb_test_fake_input(connection_, XCB_KEY_PRESS, *keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  // A round trip: the server has taken every key before this returns.
  Reply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return true;
}

}  // namespace tavrin::uitest
