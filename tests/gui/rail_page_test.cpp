// The rail page and the placeholder page in a real WebKitGTK view, served from
// the embedded page table through a local scheme, with the shell's bridge
// replaced by a recorder (rail_page_stub.js). The page is driven by evaluating
// script, the way the program drives it.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "tests/gui/webkit_harness.h"

namespace {

using nlohmann::json;
using velmora::config::PageTable;
using velmora::testing::GObjectPtr;
using velmora::testing::port_of;
using velmora::testing::read_text;
using velmora::testing::spin_until;
using velmora::testing::start_local_server;
using velmora::testing::user_scripts;
using velmora::testing::WebView;

constexpr const char* kScheme = "velmora-test";
const std::string kOrigin = std::string(kScheme) + "://localhost";
// This is the background a link button gets when its colour is not exactly "#" followed by six hex
// digits. In the cases below, colour names, three or seven digits, text before the hash and
// non-hex digits all fall back to it.
const char* const kDefaultColour = "rgb(14, 165, 233)";  // #0ea5e9

// Every path the page asked of the local scheme, to show it asks for nothing
// beyond the page itself.
std::vector<std::string>& scheme_requests() {
  // The list is a function-local static, so it exists before the first scheme request arrives.
  // load() clears it before each page load, so a test sees only the requests of its latest load.
  static std::vector<std::string> paths;
  return paths;
}

// The handler records the path, looks it up in the embedded page table, decompresses the stored
// page and answers it as text/html. A path that is not in the table, or a page that fails to
// decompress, finishes the request with a not-found error naming the path. That makes the page
// load fail, which load() asserts against.
void serve_embedded_page(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  scheme_requests().push_back(path);
  // The table is built on the first request and reused for every later one.
  static const PageTable table = velmora::config::embedded_pages();
  const auto stored = table.find(path);
  // A path missing from the table becomes the same kind of Result error as a failed decompression,
  // so one branch below handles both.
  auto text = stored ? velmora::config::decompress_page(*stored)
                     : velmora::Result<std::string>(velmora::make_error("no such page"));
  if (!text) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(),
                                          text.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  // g_bytes_new copies the text, so the stream's data does not depend on `text`, which is
  // destroyed when the handler returns.
  g_autoptr(GBytes) bytes = g_bytes_new(text->data(), text->size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The length passed is the size of the decompressed page, which is the exact number of bytes the
  // stream holds.
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(text->size()),
                                   "text/html");
}

// A plain HTTP server on 127.0.0.1 that answers every path with one favicon.
struct FaviconServer {
  GObjectPtr<SoupServer> server;
  // Every request gets this status. Only when it is SOUP_STATUS_OK does the response carry `png`
  // as its body.
  guint status = SOUP_STATUS_OK;
  std::string png;
  // Each requested path is kept in arrival order, so a test can check that a server was asked for
  // /favicon.ico and nothing else.
  std::vector<std::string> paths;
  // The port is read from the bound server after it starts.
  int port = 0;
};

// The handler gets its FaviconServer through the user-data pointer. SOUP_MEMORY_COPY makes libsoup
// keep its own copy of the body.
void on_favicon_request(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                        GHashTable* /*query*/, gpointer data) {
  auto* self = static_cast<FaviconServer*>(data);
  self->paths.emplace_back(path);
  soup_server_message_set_status(msg, self->status, nullptr);
  if (self->status == SOUP_STATUS_OK) {
    soup_server_message_set_response(msg, "image/png", SOUP_MEMORY_COPY, self->png.data(),
                                     self->png.size());
  }
}

// The function builds a square RGBA image `side` pixels wide, filled with one colour, and encodes
// it as PNG. It returns an empty string if encoding fails; the favicon test asserts against that
// for its 16-pixel icon.
std::string png_of_size(int side) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side));
  gdk_pixbuf_fill(pixbuf.get(), 0xd04020ff);
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) return {};
  return {buffer, size};
}

// Status and body are set before the server starts, so even the first request sees them. The
// user-data pointer is the heap object, and its address stays the same when the unique_ptr is
// moved out to the caller. The function returns null if no server could be started.
std::unique_ptr<FaviconServer> start_favicon_server(guint status, std::string png) {
  auto self = std::make_unique<FaviconServer>();
  self->status = status;
  self->png = std::move(png);
  self->server = start_local_server(on_favicon_request, self.get());
  if (self->server == nullptr) return nullptr;
  self->port = port_of(self->server.get());
  return self;
}

// The function builds one link object in the shape renderLinks is given. Its defaults make a valid
// in-app, unshared link with colour #123456, letter "P" and an empty url, so each case names only
// the fields it varies. The id is long long so that ids up to 9007199254740991 can be passed.
json link(long long id, const std::string& name = "Pautan", const std::string& color = "#123456",
          const std::string& letter = "P", const std::string& open_in = "app", bool shared = false,
          const std::string& url = "") {
  return {{"id", id},         {"name", name},       {"url", url},      {"color", color},
          {"letter", letter}, {"open_in", open_in}, {"shared", shared}};
}

// All tests in the suite share one GTK init, one web context and one view. SetUp reloads
// /rail.html before each test, so the page's script state (highlight, badges, links) is rebuilt
// for every test.
class RailPage : public ::testing::Test {
 protected:
  // The order matters. GTK is initialised before any WebKit object is made, and the scheme is
  // registered before the view loads anything from the context. The view is 64 wide and 720 tall,
  // the column width the layout test measures against.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
        << "no display: run under tests/gui/with-display.sh";
    context_.reset(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(context_.get(), kScheme, serve_embedded_page, nullptr,
                                           nullptr);
    // The stub stands in for the shell's bridge and is injected into the top frame only. An empty
    // read means the file at VELMORA_RAIL_STUB was missing or unreadable, so the suite stops here.
    const std::string stub = read_text(VELMORA_RAIL_STUB);
    ASSERT_FALSE(stub.empty()) << VELMORA_RAIL_STUB;
    view_ = std::make_unique<WebView>(
        context_.get(), user_scripts({stub}, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME).get(), 64, 720);
  }

  // The view is released before the context it was created with.
  static void TearDownTestSuite() {
    view_.reset();
    context_.reset();
  }

  void SetUp() override { load("/rail.html"); }

  // Clearing the request list first makes scheme_requests() show only what this load asked for. An
  // empty error string means the load finished without failing.
  void load(const std::string& path) {
    ASSERT_NE(view_, nullptr);
    scheme_requests().clear();
    ASSERT_TRUE(view_->load(kOrigin + path)) << "page did not load";
    ASSERT_EQ(view_->load_state().error, "");
  }

  // Evaluates `script` in the page and returns its value as JSON.
  static json eval(const std::string& script) { return view_->evaluate(script); }

  // The links are serialised as a JSON array literal inside the script. The trailing null makes
  // the evaluated value plain null, whatever renderLinks returns.
  static void render(const std::vector<json>& links) {
    eval("window.renderLinks(" + json(links).dump() + "); null");
  }

  // The tests read the snapshot as one entry per rail element in document order: service button,
  // separator, #links container, each link button, and the add button last.
  static json snap() { return eval("__snap()"); }

  // The snapshot entry of the button with this data-id, or null.
  static json button(const std::string& data_id) {
    // The search returns the first entry whose dataId equals the string. Entries without a dataId,
    // such as the separator, the container and the add button, never match.
    for (const auto& el : snap()) {
      if (el["dataId"].is_string() && el["dataId"] == data_id) return el;
    }
    return nullptr;
  }

  // This returns the ids of the highlighted entries in order, using the element id when an entry
  // has no dataId. It also expects each highlighted entry's bar to be the quoted empty string "",
  // so a highlight class without the visible marker fails the test.
  static std::vector<std::string> highlighted() {
    std::vector<std::string> ids;
    for (const auto& el : snap()) {
      if (!el["on"].get<bool>()) continue;
      // The class is what the page sets; the generated bar is what shows.
      EXPECT_EQ(el["bar"], "\"\"") << el.dump();
      ids.push_back(el["dataId"].is_string() ? el["dataId"].get<std::string>()
                                             : el["id"].get<std::string>());
    }
    return ids;
  }

  // Dispatches a bubbling mouse event at the first element matching
  // `selector`; returns whether the page cancelled it and the bridge calls.
  static json fire(const std::string& type, const std::string& selector) {
    // A selector that matches nothing returns the string 'missing', which callers catch by
    // asserting an object. dispatchEvent returns false when a cancelable event had preventDefault
    // called, so `cancelled` is its negation. A contextmenu event uses button 2 and every other
    // type uses button 0. __calls is emptied first, so `calls` holds only what this one event
    // caused.
    return eval(
        "(() => { __calls = []; const el = document.querySelector(" + json(selector).dump() +
        "); if (!el) return 'missing'; const kept = el.dispatchEvent(new MouseEvent(" +
        json(type).dump() +
        ", {bubbles: true, cancelable: true, button: " + (type == "contextmenu" ? "2" : "0") +
        "})); return {cancelled: !kept, calls: __calls}; })()");
  }

  // These are created once in SetUpTestSuite and released in TearDownTestSuite.
  static inline GObjectPtr<WebKitWebContext> context_;
  static inline std::unique_ptr<WebView> view_;
};

TEST_F(RailPage, DeclaresMalayDocumentAndKeepsItsHelpersPrivate) {
  EXPECT_EQ(eval("[document.documentElement.lang, document.title, document.characterSet, "
                 "document.doctype.name]"),
            json({"ms", "Pautan Saya", "UTF-8", "html"}));
  // Exactly three page functions are reachable from the window, and the page's internal names are
  // not globals.
  EXPECT_EQ(eval("[typeof renderLinks, typeof railActive, typeof setBadge]"),
            json({"function", "function", "function"}));
  EXPECT_EQ(eval("['inv', 'esc', 'paint', 'active', 'badges'].filter(n => n in window)"),
            json::array());
  EXPECT_EQ(eval("__errors"), json::array());
  // The only thing requested from the scheme is the page itself, so it loads no stylesheets,
  // scripts or images of its own.
  EXPECT_EQ(scheme_requests(), std::vector<std::string>{"/rail.html"});
}

TEST_F(RailPage, StartsWithServiceButtonSeparatorEmptyLinksAndAddButton) {
  EXPECT_EQ(eval("Array.from(document.body.children, e => e.localName + '#' + e.id)"),
            json({"div#rail", "script#"}));
  EXPECT_EQ(eval("Array.from(document.getElementById('rail').children, e => e.localName + '#' + "
                 "e.id + '.' + "
                 "e.className)"),
            json({"button#.rb is on", "div#.sep", "div#links.", "button#add.rb add"}));
  // With no links there are four entries: the service button, the separator, the empty #links
  // container and the add button.
  const json s = snap();
  ASSERT_EQ(s.size(), 4u);
  const json& service = s[0];
  EXPECT_EQ(service["dataId"], "velmora");
  EXPECT_EQ(service["title"], "Velmora");
  EXPECT_EQ(service["bg"], "rgb(168, 229, 28)");
  // `tags` lists the element names inside a button. For the service button that is the svg icon
  // plus the span that link buttons also carry, which this suite treats as the badge.
  EXPECT_EQ(service["tags"], json({"svg", "rect", "path", "span"}));
  EXPECT_TRUE(service["hasBadge"]);
  EXPECT_EQ(service["badge"], nullptr);
  EXPECT_EQ(eval("(() => { const svg = document.querySelector('.rb.is svg'); const cs = "
                 "getComputedStyle(svg); "
                 "return [svg.getAttribute('aria-hidden'), cs.width, cs.height, "
                 "cs.borderTopLeftRadius]; })()"),
            json({"true", "42px", "42px", "12px"}));
  // The container uses display:contents, so its buttons are laid out as direct items of the rail
  // column. It starts with no child nodes at all.
  EXPECT_EQ(eval("(() => { const l = document.getElementById('links'); "
                 "return [l.getAttribute('style'), getComputedStyle(l).display, "
                 "l.childNodes.length]; })()"),
            json({"display:contents", "contents", 0}));
  const json& add = s[3];
  EXPECT_EQ(add["title"], "Tambah pautan (klik kanan: urus pautan)");
  EXPECT_EQ(add["text"], "+");
  EXPECT_EQ(add["dataId"], nullptr);
  // The service button is the highlighted one before railActive is ever called.
  EXPECT_EQ(highlighted(), std::vector<std::string>{"velmora"});
  // The look the rest of the program is laid out for: a 64 px dark column of
  // 42 px buttons, 12 px from the top and 10 px apart.
  EXPECT_EQ(
      eval("(() => { const r = document.getElementById('rail'); const cs = getComputedStyle(r); "
           "const b = document.querySelector('.rb.is').getBoundingClientRect(); "
           "return [getComputedStyle(document.body).backgroundColor, cs.rowGap, b.top, b.width, "
           "b.height]; "
           "})()"),
      json({"rgb(20, 32, 26)", "10px", 12, 42, 42}));
}

// Each case pairs one input link with what its button must show. data_id is a string because ids
// end up as attribute text.
struct LinkCase {
  const char* what;
  json link;
  const char* data_id;
  const char* title;
  const char* bg;
  const char* text;
};

// The cases trace these rules. A colour is accepted only as "#" plus exactly six hex digits in any
// case, for example "#0aBc9F" becomes rgb(10, 188, 159); anything else gets kDefaultColour. An
// empty letter shows "?", and markup in a letter or name shows as text. Only the exact lowercase
// open_in "browser" adds the browser suffix, and shared adds " · dikongsi". Ids render as decimal
// text, including negatives, zero and 2^53−1.
TEST_F(RailPage, RenderLinksDrawsOneButtonPerLink) {
  const std::vector<LinkCase> cases = {
      {"upper-case hex kept", link(1, "Jadual", "#A8E51C", "J"), "1", "Jadual", "rgb(168, 229, 28)",
       "J"},
      {"mixed-case hex", link(2, "Emel", "#0aBc9F", "E"), "2", "Emel", "rgb(10, 188, 159)", "E"},
      {"colour name", link(3, "Merah", "red", "M"), "3", "Merah", kDefaultColour, "M"},
      {"three digits", link(4, "Pendek", "#abc", "P"), "4", "Pendek", kDefaultColour, "P"},
      {"empty colour", link(5, "Kosong", "", "K"), "5", "Kosong", kDefaultColour, "K"},
      {"seven digits", link(6, "Panjang", "#abcdef0", "P"), "6", "Panjang", kDefaultColour, "P"},
      {"text before the hash", link(7, "Awalan", "x#abcdef", "A"), "7", "Awalan", kDefaultColour,
       "A"},
      {"not hex", link(8, "Bukan", "#abcdeg", "B"), "8", "Bukan", kDefaultColour, "B"},
      {"empty letter", link(9, "Tanpa", "#123456", ""), "9", "Tanpa", "rgb(18, 52, 86)", "?"},
      {"markup in letter", link(10, "Tanda", "#123456", "<i>&\"'"), "10", "Tanda",
       "rgb(18, 52, 86)", "<i>&\"'"},
      {"markup in name", link(11, "<b>x</b>", "#123456", "X"), "11", "<b>x</b>", "rgb(18, 52, 86)",
       "X"},
      {"opens in browser", link(12, "Surat", "#123456", "S", "browser"), "12",
       "Surat (buka dalam pelayar)", "rgb(18, 52, 86)", "S"},
      {"shared", link(13, "Nota", "#123456", "N", "app", true), "13", "Nota \u00b7 dikongsi",
       "rgb(18, 52, 86)", "N"},
      {"browser and shared", link(14, "Drive", "#123456", "D", "browser", true), "14",
       "Drive (buka dalam pelayar) \u00b7 dikongsi", "rgb(18, 52, 86)", "D"},
      {"browser in other case", link(15, "Besar", "#123456", "B", "Browser"), "15", "Besar",
       "rgb(18, 52, 86)", "B"},
      {"negative id", link(-42, "Negatif", "#123456", "N"), "-42", "Negatif", "rgb(18, 52, 86)",
       "N"},
      {"zero id", link(0, "Sifar", "#123456", "S"), "0", "Sifar", "rgb(18, 52, 86)", "S"},
      {"largest exact id", link(9007199254740991LL, "Besar", "#123456", "B"), "9007199254740991",
       "Besar", "rgb(18, 52, 86)", "B"},
  };
  std::vector<json> list;
  for (const auto& c : cases) list.push_back(c.link);
  // All cases are rendered in one call, so the buttons must come out in case order.
  render(list);

  const json s = snap();
  // The four fixed entries plus one per link. The link buttons start at index 3, after the service
  // button, the separator and the container.
  ASSERT_EQ(s.size(), 4 + cases.size());
  EXPECT_EQ(s[0]["dataId"], "velmora");
  EXPECT_EQ(s[2]["id"], "links");
  EXPECT_EQ(s.back()["id"], "add");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LinkCase& c = cases[i];
    const json& b = s[3 + i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(b["cls"], "rb");
    EXPECT_EQ(b["dataId"], c.data_id);
    EXPECT_EQ(b["title"], c.title);
    EXPECT_EQ(b["bg"], c.bg);
    EXPECT_EQ(b["text"], c.text);
    // Only the badge: nothing in a letter or name becomes an element.
    EXPECT_EQ(b["tags"], json({"span"}));
    EXPECT_TRUE(b["hasBadge"]);
    EXPECT_EQ(b["badge"], nullptr);
    EXPECT_FALSE(b["on"]);
  }
  // Every link button must sit inside #links, not directly in the rail.
  EXPECT_EQ(eval("document.querySelectorAll('#links > .rb').length"), json(cases.size()));
  EXPECT_EQ(eval("__errors"), json::array());
}

TEST_F(RailPage, RenderLinksWithNoLinksLeavesTheFixedButtons) {
  // The empty string produces the call "window.renderLinks(); null", so a call with no argument is
  // covered along with [], null and undefined.
  for (const char* empty : {"[]", "null", "undefined", ""}) {
    SCOPED_TRACE(empty);
    // Two links are drawn first, so each empty form must remove existing buttons rather than just
    // draw nothing.
    render({link(1), link(2)});
    ASSERT_EQ(snap().size(), 6u);
    eval(std::string("window.renderLinks(") + empty + "); null");
    json ids = json::array();
    for (const auto& el : snap())
      ids.push_back(el["dataId"].is_string() ? el["dataId"] : el["cls"]);
    // The container has no data-id, so its entry contributes its class, which is empty.
    EXPECT_EQ(ids, json({"velmora", "sep", "", "rb add"}));
    EXPECT_EQ(eval("document.getElementById('links').childNodes.length"), 0);
  }
  EXPECT_EQ(eval("__errors"), json::array());
}

// The cases show that matching compares text. Both '7' and 7 match data-id "7", while '07' does
// not. 'add' matches nothing because the add button has no data-id. An id with no button clears
// the highlight entirely; it does not keep the previous one.
TEST_F(RailPage, RailActiveHighlightsExactlyTheButtonWithThatId) {
  render({link(7), link(8), link(-3)});
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"'7'", {"7"}}, {"8", {"8"}}, {"-3", {"-3"}}, {"'velmora'", {"velmora"}},
      {"'nope'", {}}, {"'07'", {}}, {"'add'", {}},  {"'9'", {}},
  };
  for (const auto& [arg, expected] : cases) {
    SCOPED_TRACE(arg);
    eval(std::string("railActive(") + arg + "); null");
    EXPECT_EQ(highlighted(), expected);
  }
  // The highlight belongs to the id, so a redraw keeps it.
  eval("railActive('8'); null");
  render({link(8), link(9)});
  EXPECT_EQ(highlighted(), std::vector<std::string>{"8"});
  render({link(9)});
  EXPECT_EQ(highlighted(), std::vector<std::string>{});
}

// The cases trace the count rules. 100 or more shows "99+". Zero, negative, non-numeric, null,
// undefined and '' hide the badge. Strings are read by their leading decimal integer: ' 12
// pesanan' gives 12, '+3' gives 3 and '1e3' gives 1. The number 2.9 is cut to 2.
TEST_F(RailPage, SetBadgeShowsCountsAboveZeroCappedAt99) {
  render({link(7), link(8)});
  // Each case starts from a shown badge, so hiding is visible.
  const std::vector<std::pair<const char*, json>> cases = {
      {"150", "99+"},          {"100", "99+"},         {"99", "99"},       {"1", "1"},
      {"0", nullptr},          {"-5", nullptr},        {"'abc'", nullptr}, {"'7'", "7"},
      {"' 12 pesanan'", "12"}, {"'+3'", "3"},          {"2.9", "2"},       {"'1e3'", "1"},
      {"null", nullptr},       {"undefined", nullptr}, {"''", nullptr},
  };
  for (const auto& [arg, expected] : cases) {
    SCOPED_TRACE(arg);
    // Setting 5 first means a hiding result is seen as a change rather than a badge that never
    // appeared. Button 8 must stay unaffected by every call on 7.
    eval(std::string("setBadge('7', 5); setBadge('7', ") + arg + "); null");
    EXPECT_EQ(button("7")["badge"], expected);
    EXPECT_EQ(button("8")["badge"], nullptr);
  }
  // A numeric id 8 finds data-id "8", and the service button takes a badge like any link.
  eval("setBadge(8, 4); setBadge('velmora', 120); null");
  EXPECT_EQ(button("8")["badge"], "4");
  EXPECT_EQ(button("velmora")["badge"], "99+");
  EXPECT_EQ(eval("__errors"), json::array());
}

// Counts are kept per id, apart from the buttons. A count set before the button exists shows once
// the button is drawn, survives the button's removal and redraw in a new order, and setting 0
// clears it.
TEST_F(RailPage, BadgeCountsOutliveTheirButtons) {
  eval("setBadge('9', 4); null");  // before the link exists
  render({link(7), link(9)});
  EXPECT_EQ(button("9")["badge"], "4");
  EXPECT_EQ(button("7")["badge"], nullptr);
  render({link(7)});
  EXPECT_EQ(button("9"), nullptr);
  render({link(9), link(7)});
  EXPECT_EQ(button("9")["badge"], "4");
  eval("setBadge('9', 0); null");
  render({link(9)});
  EXPECT_EQ(button("9")["badge"], nullptr);
}

// A click anywhere inside a button, on a child such as .n or the service icon's path, reports that
// button's id to open_link. Clicking #add asks rail_action "add". Clicking the separator, the rail
// or the body records no call.
TEST_F(RailPage, ClicksOpenTheButtonsLinkOrAddOne) {
  render({link(7, "Tujuh"), link(0, "Sifar"), link(-4, "Negatif")});
  // Setting a badge on 7 makes the "[data-id='7'] .n" case below find an element.
  eval("setBadge('7', 3); null");
  const json open_velmora = {{{"cmd", "open_link"}, {"args", {{"id", "velmora"}}}}};
  const std::vector<std::pair<const char*, json>> cases = {
      {"[data-id='7']", {{{"cmd", "open_link"}, {"args", {{"id", "7"}}}}}},
      {"[data-id='7'] .n", {{{"cmd", "open_link"}, {"args", {{"id", "7"}}}}}},
      {"[data-id='0']", {{{"cmd", "open_link"}, {"args", {{"id", "0"}}}}}},
      {"[data-id='-4']", {{{"cmd", "open_link"}, {"args", {{"id", "-4"}}}}}},
      {".rb.is", open_velmora},
      {".rb.is svg path", open_velmora},
      {".rb.is .n", open_velmora},
      {"#add", {{{"cmd", "rail_action"}, {"args", {{"action", "add"}}}}}},
      {".sep", json::array()},
      {"#rail", json::array()},
      {"body", json::array()},
  };
  for (const auto& [selector, expected] : cases) {
    SCOPED_TRACE(selector);
    const json r = fire("click", selector);
    // An object result means the selector matched; the string 'missing' would fail here.
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["calls"], expected);
  }
  EXPECT_EQ(eval("__errors"), json::array());
}

// A right-click on any element, up to <html> itself, is cancelled and records exactly one
// rail_action "manage" call. It never records open_link, even on a link button.
TEST_F(RailPage, RightClickAnywhereAsksToManageLinksAndOpensNothing) {
  render({link(7)});
  eval("setBadge('7', 3); null");
  const json manage = {{{"cmd", "rail_action"}, {"args", {{"action", "manage"}}}}};
  for (const char* selector : {"[data-id='7']", "[data-id='7'] .n", ".rb.is", ".rb.is svg", "#add",
                               ".sep", "#rail", "body", "html"}) {
    SCOPED_TRACE(selector);
    const json r = fire("contextmenu", selector);
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_TRUE(r["cancelled"]);
    EXPECT_EQ(r["calls"], manage);
  }
}

// In each bridge mode set through the stub (throwing, rejecting, or the bridge object deleted),
// clicks and right-clicks leave the page as it was. The same button is highlighted, the same five
// entries are drawn, no script error is recorded, and the context menu is still cancelled.
TEST_F(RailPage, FailingBridgeChangesNothingAndRaisesNoError) {
  render({link(7)});
  for (const char* mode : {"'throw'", "'reject'", "'missing'"}) {
    SCOPED_TRACE(mode);
    // For 'missing', the bridge is saved in window.__saved before it is deleted, so it can be put
    // back afterwards.
    eval(std::string("__bridgeMode = ") + mode +
         "; if (__bridgeMode === 'missing') { window.__saved = __SHELL_BRIDGE__; delete "
         "window.__SHELL_BRIDGE__; } null");
    fire("click", "[data-id='7']");
    fire("click", "#add");
    const json r = fire("contextmenu", "[data-id='7']");
    EXPECT_TRUE(r["cancelled"]);
    EXPECT_EQ(eval("__errors"), json::array());
    EXPECT_EQ(highlighted(), std::vector<std::string>{"velmora"});
    EXPECT_EQ(snap().size(), 5u);
    // The bridge and mode are restored, so the next mode starts from a working bridge.
    eval("if (window.__saved) window.__SHELL_BRIDGE__ = __saved; __bridgeMode = 'ok'; null");
  }
}

// Three servers are used: a real 16-pixel icon, a 1-pixel image and a 404. Only link 1 shows a
// favicon. Each server is asked only /favicon.ico at its origin, whatever path, query or fragment
// the link has. The ftp, unparsable and javascript: links make no request at all.
TEST_F(RailPage, FaviconShownOnlyWhenLargerThanOnePixel) {
  auto icon = start_favicon_server(SOUP_STATUS_OK, png_of_size(16));
  auto dot = start_favicon_server(SOUP_STATUS_OK, png_of_size(1));
  auto missing = start_favicon_server(SOUP_STATUS_NOT_FOUND, "");
  ASSERT_TRUE(icon && dot && missing);
  ASSERT_FALSE(icon->png.empty());
  const auto at = [](const FaviconServer& s, const std::string& rest) {
    return "http://127.0.0.1:" + std::to_string(s.port) + rest;
  };
  render({
      link(1, "Ikon", "#123456", "I", "app", false, at(*icon, "/jauh/di/dalam?x=1#y")),
      link(2, "Titik", "#123456", "T", "app", false, at(*dot, "/")),
      link(3, "Tiada", "#123456", "T", "app", false, at(*missing, "/")),
      link(4, "FTP", "#123456", "F", "app", false,
           "ftp://127.0.0.1:" + std::to_string(icon->port) + "/"),
      link(5, "Rosak", "#123456", "R", "app", false, "bukan alamat"),
      link(6, "Skrip", "#123456", "S", "app", false, "javascript:alert(1)"),
  });
  // The stub records image loads in __images. Waiting for three of them, one per HTTP server, lets
  // every favicon fetch settle before the buttons are checked.
  ASSERT_TRUE(spin_until([] { return eval("__images.length").get<int>() >= 3; }))
      << eval("__images").dump();

  const json shown = button("1")["fav"];
  ASSERT_TRUE(shown.is_object()) << button("1").dump();
  EXPECT_EQ(shown["src"], at(*icon, "/favicon.ico"));
  EXPECT_EQ(shown["alt"], "");
  for (const char* id : {"2", "3", "4", "5", "6"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(button(id)["fav"], nullptr);
  }
  EXPECT_EQ(icon->paths, std::vector<std::string>{"/favicon.ico"});
  EXPECT_EQ(dot->paths, std::vector<std::string>{"/favicon.ico"});
  EXPECT_EQ(missing->paths, std::vector<std::string>{"/favicon.ico"});
  // The favicon fetches went to the HTTP servers, so the scheme still saw only the page.
  EXPECT_EQ(scheme_requests(), std::vector<std::string>{"/rail.html"});

  // The favicon belongs to its button.
  EXPECT_EQ(fire("click", "[data-id='1'] img.fav")["calls"],
            json({{{"cmd", "open_link"}, {"args", {{"id", "1"}}}}}));
  EXPECT_EQ(eval("__errors"), json::array());
}

// The same context serves /index.html, which must load through the scheme like the rail page.
TEST_F(RailPage, PlaceholderPageShowsTheProductName) {
  load("/index.html");
  EXPECT_EQ(eval("[document.documentElement.lang, document.title, document.characterSet, "
                 "document.body.textContent, getComputedStyle(document.body).backgroundColor]"),
            json({"ms", "Velmora", "UTF-8", "Velmora\u2026", "rgb(20, 32, 26)"}));
}

}  // namespace
