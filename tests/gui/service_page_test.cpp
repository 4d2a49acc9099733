// The script injected into the service view, run in a real WebKitGTK view
// against a stand-in of the service on 127.0.0.1 (plain HTTP, its own port).
// The script is filled with "127.0.0.1:<port>" so the page's location.host
// matches. The shell's bridge is replaced by a recorder that also holds the
// page's timers (service_page_stub.js), so polls run when a test fires them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/service_page.h"
#include "tests/gui/webkit_harness.h"

namespace {

using nlohmann::json;
using velmora::testing::GObjectPtr;
using velmora::testing::port_of;
using velmora::testing::read_text;
using velmora::testing::spin_for;
using velmora::testing::start_local_server;
using velmora::testing::user_scripts;
using velmora::testing::WebView;

// ---------------------------------------------------------------------------
// The stand-in service.

struct Answer {
  guint status = SOUP_STATUS_OK;
  std::string body;
};

struct Request {
  // Each request the service sees is kept. The cookie is the raw Cookie header, or "" when the
  // request had none.
  std::string path;  // with its query, if any
  std::string cookie;
};

// Every path except the two feeds, /framed and /file.txt gets this page. Its links cover each kind
// of new-window case the script has to handle.
constexpr const char* kPage = R"html(<!doctype html>
<html lang="ms"><head><meta charset="utf-8"><title>Velmora</title></head><body>
<a id="blank" target="_blank" href="/dest?x=1">baru</a>
<a id="wrapped" target="_blank" href="/dest2"><span id="inner">dalam</span></a>
<a id="stopper" target="_blank" href="/dest3" onclick="event.stopPropagation()">sendiri</a>
<a id="download" target="_blank" download href="/file.txt">muat</a>
<a id="nohref" target="_blank">kosong</a>
<a id="plain" href="/plain">biasa</a>
<script>
  // Notes whether a click was already cancelled when it reached the window,
  // then cancels it so that no default action (a new window, a download)
  // runs in the test.
  window.__clicks = [];
  window.addEventListener('click', function (e) {
    __clicks.push({target: e.target.id || e.target.nodeName, prevented: e.defaultPrevented});
    e.preventDefault();
  });
</script>
</body></html>)html";

// The iframe loads /app?in-frame from the same host and port, so the service host appears inside a
// frame.
constexpr const char* kFramedPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><iframe src="/app?in-frame"></iframe></body></html>)";

// The handler reaches this state through its user-data pointer. Tests set `links` and
// `notifications` before the load or poll that reads them.
struct Service {
  GObjectPtr<SoupServer> server;
  int port = 0;
  Answer links;
  Answer notifications;
  std::vector<Request> requests;

  // rfind(prefix, 0) == 0 is a starts-with test. Matching paths come back in request order.
  std::vector<std::string> paths_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r.path);
    }
    return out;
  }
};

// The request is recorded before anything is answered, so failed and feed requests are visible
// too. Every response carries no-store, so each reload and poll reaches the server and is recorded
// instead of coming from a cache. Feeds are matched on the path without its query, so
// "/notifications/feed?after=5" still gets the notifications answer.
void on_service_request(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                        GHashTable* /*query*/, gpointer data) {
  auto* self = static_cast<Service*>(data);
  GUri* uri = soup_server_message_get_uri(msg);
  const char* query = g_uri_get_query(uri);
  const char* cookie =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
  const std::string p = path;
  self->requests.push_back(
      {query != nullptr ? p + "?" + query : p, cookie != nullptr ? cookie : ""});
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-store");
  const Answer* answer = nullptr;
  if (p == "/links/feed") answer = &self->links;
  if (p == "/notifications/feed") answer = &self->notifications;
  if (answer != nullptr) {
    soup_server_message_set_status(msg, answer->status, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, answer->body.data(),
                                     answer->body.size());
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  if (p == "/file.txt") {
    // The literal lives for the whole program, so SOUP_MEMORY_STATIC avoids a copy. The length 4
    // is the length of "data".
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "data", 4);
    return;
  }
  // Any other path, including /app, /a/b and the link destinations, gets kPage.
  const char* html = p == "/framed" ? kFramedPage : kPage;
  soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, html, strlen(html));
}

// The function returns null if the server cannot start. The port is read only after the server is
// bound.
std::unique_ptr<Service> start_service() {
  auto self = std::make_unique<Service>();
  self->server = start_local_server(on_service_request, self.get());
  if (self->server == nullptr) return nullptr;
  self->port = port_of(self->server.get());
  return self;
}

// ---------------------------------------------------------------------------
// A web view with the bridge stub and the filled script installed.

class View {
 public:
  // Each View wraps an 800 by 600 WebView whose user content holds the stub followed by the filled
  // script, injected into the given frames.
  View(WebKitWebContext* context, const std::string& stub, const std::string& script,
       WebKitUserContentInjectedFrames frames)
      : view_(context, user_scripts({stub, script}, frames).get(), 800, 600) {}

  // Loads `uri` and waits until the page has acted on the fetches it started.
  void load(const std::string& uri) {
    expect_load([&] { webkit_web_view_load_uri(view_.get(), uri.c_str()); });
  }

  // Runs `action` and waits for the navigation it starts; returns the new URI.
  std::string expect_load(const std::function<void()>& action) {
    // A failed load is recorded as a test failure rather than aborting, so the caller's later
    // expectations still report.
    if (!view_.wait_for_load(action)) {
      ADD_FAILURE() << "page did not load";
      return {};
    }
    EXPECT_EQ(view_.load_state().error, "");
    // If the page has the stub's __idle hook, its value is awaited, so fetches started during the
    // load have been acted on before the test goes on. A page without the hook evaluates to true
    // at once.
    eval("return window.__idle ? __idle() : true");
    return uri();
  }

  // Runs `action` and gives a navigation it might start time to show itself.
  bool starts_no_load(const std::function<void()>& action) {
    // Resetting first means `started` counts only navigations begun by `action`. The 300 ms wait
    // is the time a navigation is given to show itself, and the function returns true when none
    // started.
    view_.reset_load_state();
    action();
    spin_for(300);
    return view_.load_state().started == 0;
  }

  std::string uri() const { return view_.uri(); }

  // Runs `body` as an async function in the page; returns its (awaited) value.
  json eval(const std::string& body) { return view_.call(body); }

 private:
  WebView view_;
};

// What the script has put into a window `w` (an expression in the page).
std::string installed_in(const std::string& w) {
  // The result is a page expression for window `w`. print and open are true when they are no
  // longer native functions, timers lists the kind and delay of each timer the stub holds, and
  // calls is that window's recorded bridge calls.
  return "({print: !__native(" + w + ".print), open: !__native(" + w + ".open), timers: " + w +
         ".__timers.map(t => [t.kind, t.delay]), calls: " + w + ".__calls})";
}

// This is what a window the script never touched reports.
const json kNothingInstalled = {
    {"print", false}, {"open", false}, {"timers", json::array()}, {"calls", json::array()}};

// ---------------------------------------------------------------------------

class ServicePage : public ::testing::Test {
 protected:
  // The service is started first because the filled script needs its host and port. The ephemeral
  // context keeps cookies and localStorage in memory for this run only. The assertion on the
  // filled script proves the host placeholder was replaced. Three views share the context: the
  // top-frame one as installed, one injected into all frames, and one filled with the bare
  // address.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
        << "no display: run under tests/gui/with-display.sh";
    service_ = start_service();
    ASSERT_NE(service_, nullptr) << "stand-in service did not start";
    context_.reset(webkit_web_context_new_ephemeral());
    const std::string stub = read_text(VELMORA_SERVICE_STUB);
    ASSERT_FALSE(stub.empty()) << VELMORA_SERVICE_STUB;
    const std::string script = velmora::service_page_script(host());
    ASSERT_EQ(script.find("__VELMORA_SERVICE_HOST__"), std::string::npos);
    // As the program installs it: top frame only.
    main_ =
        std::make_unique<View>(context_.get(), stub, script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    // In every frame, so that the script's own frame check is what stops it.
    all_frames_ =
        std::make_unique<View>(context_.get(), stub, script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    // Filled with the bare address: the page's host carries the port.
    without_port_ =
        std::make_unique<View>(context_.get(), stub, velmora::service_page_script("127.0.0.1"),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }

  // The views are released before the context they were created with, and the service last.
  static void TearDownTestSuite() {
    main_.reset();
    all_frames_.reset();
    without_port_.reset();
    context_.reset();
    service_.reset();
  }

  // Each test starts with an empty links feed and a notification answer with nothing unread and
  // last 0. Tests change these before the call that reads them.
  void SetUp() override {
    ASSERT_NE(main_, nullptr);
    service_->links = {SOUP_STATUS_OK, R"({"ok":true,"links":[]})"};
    service_->notifications = {SOUP_STATUS_OK, R"({"ok":true,"items":[],"last":0,"unread":0})"};
  }

  // After each test, the page in the main view must have recorded no script errors.
  void TearDown() override {
    if (main_ != nullptr) {
      EXPECT_EQ(main_->eval("return window.__errors || []"), json::array()) << main_->uri();
    }
  }

  static std::string host() { return "127.0.0.1:" + std::to_string(service_->port); }

  static std::string url(const std::string& path, const std::string& host_name = "127.0.0.1") {
    return "http://" + host_name + ":" + std::to_string(service_->port) + path;
  }

  // Opens the service page with `stored` (or nothing) under the script's
  // storage key, as a page load after an earlier one would find it.
  static void open(const std::optional<std::string>& stored = std::nullopt,
                   const std::string& path = "/app") {
    // The first load of /app puts the view on the service origin, so its localStorage can be set
    // or cleared. The second load is then the one under test: it starts the script from that
    // storage, and it is the only load in the cleared request log.
    main_->load(url("/app"));
    main_->eval(stored
                    ? "localStorage.setItem('velmora-desktop-last', " + json(*stored).dump() + ")"
                    : std::string("localStorage.clear()"));
    service_->requests.clear();
    main_->load(url(path));
  }

  static json eval(const std::string& body) { return main_->eval(body); }

  // One poll: the feed answers `body` (with `status`) to the fired timer.
  static void poll(const std::string& body, guint status = SOUP_STATUS_OK,
                   const char* timer = "interval") {
    // The notification feed's answer is set first, and then the stub fires its held timer of that
    // kind. Tests pass "timeout" for a document's first poll and leave "interval" for later ones.
    service_->notifications = {status, body};
    EXPECT_EQ(eval("return __fire('" + std::string(timer) + "')"), true);
  }

  // This returns the args of every recorded bridge call with command `cmd`, in call order.
  static json calls(const std::string& cmd) {
    return eval("return __calls.filter(c => c.cmd === " + json(cmd).dump() + ").map(c => c.args)");
  }

  // This is the stored mark as text, or null when the key is absent.
  static json stored() { return eval("return localStorage.getItem('velmora-desktop-last')"); }

  // The `after` values the polls of this page sent so far.
  static std::vector<std::string> afters() {
    std::vector<std::string> out;
    for (const auto& p : service_->paths_starting("/notifications/feed")) {
      // The 7 skipped after the match is the length of "?after=". A feed request without the
      // parameter shows up with its whole path, so the failure names it.
      const auto at = p.find("?after=");
      out.push_back(at == std::string::npos ? "(no after: " + p + ")" : p.substr(at + 7));
    }
    return out;
  }

  static inline std::unique_ptr<Service> service_;
  static inline GObjectPtr<WebKitWebContext> context_;
  static inline std::unique_ptr<View> main_;
  static inline std::unique_ptr<View> all_frames_;
  static inline std::unique_ptr<View> without_port_;
};

// ----- where it runs --------------------------------------------------------

TEST_F(ServicePage, InstallsItselfOnTheServiceHostWithBothPollTimers) {
  // On the service host, print and open are replaced and two timers are held: a 2500 ms timeout
  // and a 60000 ms interval. The links feed is handed over once as set_links. The notification
  // feed is not asked until a timer fires.
  open();
  EXPECT_EQ(eval("return " + installed_in("window")),
            json({{"print", true},
                  {"open", true},
                  {"timers",
                   json::array({json::array({"timeout", 2500}), json::array({"interval", 60000})})},
                  {"calls", {{{"cmd", "set_links"}, {"args", {{"links", json::array()}}}}}}}));
  // Nothing of its own leaks into the page.
  EXPECT_EQ(eval("return ['inv', 'tick', 'last', 'SERVICE_HOST'].filter(n => n in window)"),
            json::array());
  // Both timers run the same poll.
  EXPECT_EQ(eval("return __timers[0].fn === __timers[1].fn"), true);
  EXPECT_EQ(service_->paths_starting("/notifications/feed"), std::vector<std::string>{});
}

struct ElsewhereCase {
  const char* what;
  View* view;
  std::string address;
};

TEST_F(ServicePage, InstallsNothingOffTheServiceHost) {
  const std::vector<ElsewhereCase> cases = {
      {"another host name", main_.get(), url("/app", "localhost")},
      {"service address filled without the port", without_port_.get(), url("/app")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    View& view = *c.view;
    service_->requests.clear();
    view.load(c.address);
    EXPECT_EQ(view.eval("return " + installed_in("window")), kNothingInstalled);
    EXPECT_EQ(service_->paths_starting("/links/feed"), std::vector<std::string>{});
    // A new-window link is not turned into a navigation here.
    EXPECT_EQ(view.eval("document.getElementById('blank').click(); return __clicks"),
              json({{{"target", "blank"}, {"prevented", false}}}));
  }
}

// Even when injected into every frame, the script stays out of the iframe. The framed page is
// loaded once, and only the top document fetches the links feed.
TEST_F(ServicePage, InstallsNothingInAFrameOfTheServiceHost) {
  service_->requests.clear();
  all_frames_->load(url("/framed"));
  EXPECT_EQ(
      all_frames_->eval("return " + installed_in("document.querySelector('iframe').contentWindow")),
      kNothingInstalled);
  // The top document of the same view has it, and only it fetched the links.
  EXPECT_EQ(all_frames_->eval("return " + installed_in("window") + ".print"), true);
  EXPECT_EQ(service_->paths_starting("/app"), std::vector<std::string>{"/app?in-frame"});
  EXPECT_EQ(service_->paths_starting("/links/feed"), std::vector<std::string>{"/links/feed"});
}

// ----- the links feed --------------------------------------------------------

struct LinksCase {
  const char* what;
  guint status;
  const char* body;
  json set_links;  // the argument objects of the set_links calls
};

// The cases show the rules. Links are handed over only for a 200 answer whose ok is true, with an
// empty list when links is missing. A 401 hands over an empty list whatever the body says. Every
// other answer, including ok false, a missing ok, 403, 500, non-JSON and null, makes no set_links
// call.
TEST_F(ServicePage, HandsTheLinksFeedToTheProgramOncePerLoad) {
  const json one = {{"id", 7},
                    {"name", "Jadual"},
                    {"url", "https://jadual.example/"},
                    {"color", "#a8e51c"},
                    {"letter", "J"},
                    {"open_in", "app"},
                    {"shared", false}};
  const std::vector<LinksCase> cases = {
      {"signed in", 200, nullptr, {{{"links", {one}}}}},
      {"ok without links", 200, R"({"ok":true})", {{{"links", json::array()}}}},
      {"signed out", 401, R"({"ok":false,"links":[1]})", {{{"links", json::array()}}}},
      {"signed out, no body", 401, "", {{{"links", json::array()}}}},
      {"not ok", 200, R"({"ok":false,"links":[{"id":1}]})", json::array()},
      {"ok missing", 200, R"({"links":[{"id":1}]})", json::array()},
      {"server error", 500, R"({"ok":true,"links":[]})", json::array()},
      {"forbidden", 403, R"({"ok":true,"links":[]})", json::array()},
      {"not JSON", 200, "<html>", json::array()},
      {"JSON null", 200, "null", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null body in a case means the default answer, which lists the single link `one`.
    service_->links = {c.status,
                       c.body != nullptr ? c.body : json({{"ok", true}, {"links", {one}}}).dump()};
    open();
    EXPECT_EQ(calls("set_links"), c.set_links);
    EXPECT_EQ(eval("return __errors"), json::array());
  }
}

TEST_F(ServicePage, FeedsAreAskedWithThePageCredentials) {
  open();
  // The cookie is set with path=/, so every request of the next load of this origin carries it.
  eval("document.cookie = 'sesi=abc; path=/'");
  service_->requests.clear();
  main_->load(url("/app"));
  poll(R"({"ok":true,"items":[],"last":1,"unread":0})", SOUP_STATUS_OK, "timeout");
  std::vector<std::pair<std::string, std::string>> feeds;
  for (const auto& r : service_->requests) {
    if (r.path != "/app") feeds.emplace_back(r.path, r.cookie);
  }
  // Both feed fetches of the new load carry the cookie. The poll asks after=0 because open()
  // cleared storage.
  EXPECT_EQ(feeds, (std::vector<std::pair<std::string, std::string>>{
                       {"/links/feed", "sesi=abc"}, {"/notifications/feed?after=0", "sesi=abc"}}));
}

// ----- notifications ---------------------------------------------------------

TEST_F(ServicePage, FirstStartOnlySetsTheMarkThenNotifiesNewerOnes) {
  // With no stored mark, the first poll asks after=0, stores last (7) and reports unread, but
  // notifies nothing. The next poll asks after=7, notifies the newer item and stores 9. After the
  // reload, the first poll reads 9 back from storage.
  open();
  poll(R"({"ok":true,"items":[{"title":"Lama","body":"x"}],"last":7,"unread":3})", SOUP_STATUS_OK,
       "timeout");
  EXPECT_EQ(calls("notify"), json::array());
  EXPECT_EQ(calls("set_unread"), json({{{"n", 3}}}));
  EXPECT_EQ(stored(), "7");

  poll(R"({"ok":true,"items":[{"title":"Baru","body":"y"}],"last":9,"unread":4})");
  EXPECT_EQ(calls("notify"), json({{{"title", "Baru"}, {"body", "y"}}}));
  EXPECT_EQ(calls("set_unread"), json({{{"n", 3}}, {{"n", 4}}}));
  EXPECT_EQ(stored(), "9");
  EXPECT_EQ(afters(), (std::vector<std::string>{"0", "7"}));

  // A new document picks the mark up from storage.
  main_->load(url("/app"));
  poll(R"({"ok":true,"items":[{"title":"Lagi","body":"z"}],"last":10,"unread":5})");
  EXPECT_EQ(calls("notify"), json({{{"title", "Lagi"}, {"body", "z"}}}));
  EXPECT_EQ(afters(), (std::vector<std::string>{"0", "7", "9"}));
}

// With a mark stored, every item is notified in answer order. A missing, null or empty body
// becomes "". An item without a title is sent without one.
TEST_F(ServicePage, NotifiesEachEntryInOrderOnceAnIdIsStored) {
  open("5");
  poll(R"({"ok":true,"last":8,"unread":2,"items":[
         {"title":"Satu","body":"badan"},
         {"title":"Dua"},
         {"title":"Tiga","body":""},
         {"title":"Empat","body":null},
         {"body":"tanpa tajuk"}]})");
  // The entry without a title goes out without one (the program refuses it).
  EXPECT_EQ(calls("notify"), json({{{"title", "Satu"}, {"body", "badan"}},
                                   {{"title", "Dua"}, {"body", ""}},
                                   {{"title", "Tiga"}, {"body", ""}},
                                   {{"title", "Empat"}, {"body", ""}},
                                   {{"body", "tanpa tajuk"}}}));
  EXPECT_EQ(calls("set_unread"), json({{{"n", 2}}}));
  EXPECT_EQ(stored(), "8");
  EXPECT_EQ(afters(), std::vector<std::string>{"5"});
}

// A last (3) below the stored mark (10) still notifies its items. The mark stays 10, so the next
// poll again asks after 10.
TEST_F(ServicePage, TheMarkNeverGoesDown) {
  open("10");
  poll(R"({"ok":true,"items":[{"title":"T","body":"B"}],"last":3,"unread":1})");
  EXPECT_EQ(calls("notify"), json({{{"title", "T"}, {"body", "B"}}}));
  EXPECT_EQ(stored(), "10");
  poll(R"({"ok":true,"items":[],"last":3,"unread":1})");
  EXPECT_EQ(afters(), (std::vector<std::string>{"10", "10"}));
}

struct UselessPollCase {
  const char* what;
  guint status;
  const char* body;
};

// Answers that must change nothing: no notification, no count, no new mark.
TEST_F(ServicePage, PollsWithoutAUsableAnswerChangeNothing) {
  // Each case starts from a stored mark of 5 and must leave it there. The contrast is with
  // AnswerWithoutItemsStillSetsTheFirstMark: with a mark stored, an answer without items counts as
  // unusable.
  const std::vector<UselessPollCase> cases = {
      {"not ok", 200, R"({"ok":false,"items":[{"title":"T"}],"last":9,"unread":4})"},
      {"ok missing", 200, R"({"items":[{"title":"T"}],"last":9,"unread":4})"},
      {"server error", 500, R"({"ok":true,"items":[{"title":"T"}],"last":9,"unread":4})"},
      {"signed out", 401, R"({"ok":true,"items":[],"last":9,"unread":4})"},
      {"not JSON", 200, "{"},
      {"no items while an id is stored", 200, R"({"ok":true,"last":9,"unread":4})"},
      {"items not a list", 200, R"({"ok":true,"items":{"title":"T"},"last":9,"unread":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open("5");
    poll(c.body, c.status);
    EXPECT_EQ(calls("notify"), json::array());
    EXPECT_EQ(calls("set_unread"), json::array());
    EXPECT_EQ(stored(), "5");
    // The next poll still asks after the old mark.
    poll(R"({"ok":true,"items":[],"last":5,"unread":0})");
    EXPECT_EQ(afters(), (std::vector<std::string>{"5", "5"}));
    EXPECT_EQ(eval("return __errors"), json::array());
  }
}

// With no stored mark, an ok answer needs no items to set the mark and report unread.
TEST_F(ServicePage, AnswerWithoutItemsStillSetsTheFirstMark) {
  open();
  poll(R"({"ok":true,"last":6,"unread":2})");
  EXPECT_EQ(calls("set_unread"), json({{{"n", 2}}}));
  EXPECT_EQ(stored(), "6");
}

// A missing last stores "NaN", and the document keeps using it. Its next poll sends after=NaN,
// still reports unread, but notifies nothing even though there are items. The next document reads
// "NaN" back as 0, so its first poll only stores 13.
TEST_F(ServicePage, AnswerWithoutLastLeavesNaNForTheRestOfTheDocument) {
  open("4");
  poll(R"({"ok":true,"items":[{"title":"A","body":"a"}],"unread":1})");
  EXPECT_EQ(calls("notify"), json({{{"title", "A"}, {"body", "a"}}}));
  EXPECT_EQ(calls("set_unread"), json({{{"n", 1}}}));
  EXPECT_EQ(stored(), "NaN");

  // Later polls of this document send it as such and notify nothing.
  poll(R"({"ok":true,"items":[{"title":"B","body":"b"}],"last":12,"unread":2})");
  EXPECT_EQ(calls("notify"), json({{{"title", "A"}, {"body", "a"}}}));
  EXPECT_EQ(calls("set_unread"), json({{{"n", 1}}, {{"n", 2}}}));
  EXPECT_EQ(afters(), (std::vector<std::string>{"4", "NaN"}));

  // The next document reads it back as 0: its first poll only sets the mark.
  service_->requests.clear();
  main_->load(url("/app"));
  poll(R"({"ok":true,"items":[{"title":"C","body":"c"}],"last":13,"unread":3})", SOUP_STATUS_OK,
       "timeout");
  EXPECT_EQ(afters(), std::vector<std::string>{"0"});
  EXPECT_EQ(calls("notify"), json::array());
  EXPECT_EQ(stored(), "13");
}

struct StoredCase {
  std::optional<std::string> stored;
  const char* after;
};

// The stored text is read by its leading decimal integer. " 7" gives 7, "12abc" gives 12, "010"
// gives 10 and "-3" stays -3. Anything without leading digits, including "0x10" (which gives 0),
// "NaN" and a missing key, gives 0. The answer ok:false changes nothing, so only the after value
// sent is checked.
TEST_F(ServicePage, ReadsTheStoredIdAsADecimalInteger) {
  const std::vector<StoredCase> cases = {
      {std::nullopt, "0"}, {"", "0"},   {"abc", "0"},  {"NaN", "0"}, {"12", "12"},
      {"12abc", "12"},     {" 7", "7"}, {"0x10", "0"}, {"-3", "-3"}, {"010", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(nothing)"));
    open(c.stored);
    poll(R"({"ok":false})");
    EXPECT_EQ(afters(), std::vector<std::string>{c.after});
  }
}

TEST_F(ServicePage, KeepsPollingWhenStorageFails) {
  open();
  // This load uses ?no-storage. The request log is cleared after it, so afters() holds only the
  // two polls.
  main_->load(url("/app?no-storage"));
  service_->requests.clear();
  poll(R"({"ok":true,"items":[{"title":"A","body":"a"}],"last":5,"unread":1})", SOUP_STATUS_OK,
       "timeout");
  EXPECT_EQ(calls("notify"), json::array());
  EXPECT_EQ(calls("set_unread"), json({{{"n", 1}}}));
  // The mark lives on in the document.
  poll(R"({"ok":true,"items":[{"title":"B","body":"b"}],"last":6,"unread":2})");
  EXPECT_EQ(calls("notify"), json({{{"title", "B"}, {"body", "b"}}}));
  // The first poll stores the mark 5 in the document alone, without notifying. The second asks
  // after=5 and notifies B.
  EXPECT_EQ(afters(), (std::vector<std::string>{"0", "5"}));
  EXPECT_EQ(eval("return __storageRefusals"), 3);
}

// ----- printing, new windows and links ---------------------------------------

TEST_F(ServicePage, PrintGoesToTheProgram) {
  // print() returns undefined and sends print_page with an empty args object. In 'throw' mode the
  // call is still recorded, and no exception reaches the page's caller.
  open();
  EXPECT_EQ(eval("return window.print() === undefined"), true);
  EXPECT_EQ(calls("print_page"), json({json::object()}));
  // A bridge that throws on the spot does not reach the page.
  EXPECT_EQ(eval("__bridgeMode = 'throw'; try { window.print(); return 'quiet'; } "
                 "catch (e) { return String(e); }"),
            "quiet");
  EXPECT_EQ(calls("print_page"), json({json::object(), json::object()}));
}

struct OpenCase {
  const char* what;
  const char* call;
  std::optional<std::string> loads;  // path on the service, or nothing
};

// open() lands on /a/b, so relative addresses resolve against /a/. For example 'x' gives /a/x and
// '../up' gives /up. window.open returns null in every case. With no address or an empty one,
// nothing loads and the view stays on /a/b.
TEST_F(ServicePage, WindowOpenLoadsInTheSameViewAndGivesNoWindow) {
  const std::vector<OpenCase> cases = {
      {"relative", "window.open('x')", "/a/x"},
      {"path and query", "window.open('/deep/y?z=1#k', '_blank', 'noopener')", "/deep/y?z=1#k"},
      {"relative to the current path", "window.open('../up')", "/up"},
      {"no address", "window.open()", std::nullopt},
      {"empty address", "window.open('')", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(std::nullopt, "/a/b");
    const std::string call = "return " + std::string(c.call) + " === null";
    if (c.loads) {
      EXPECT_EQ(main_->expect_load([&] { EXPECT_EQ(eval(call), true); }), url(*c.loads));
    } else {
      EXPECT_TRUE(main_->starts_no_load([&] { EXPECT_EQ(eval(call), true); }));
      EXPECT_EQ(main_->uri(), url("/a/b"));
    }
  }
}

// An address that cannot be parsed makes window.open throw a TypeError, and no navigation starts.
TEST_F(ServicePage, WindowOpenThrowsForAnAddressThatDoesNotResolve) {
  open();
  EXPECT_TRUE(main_->starts_no_load([] {
    EXPECT_EQ(
        eval("try { window.open('http://['); return 'opened'; } catch (e) { return e.name; }"),
        "TypeError");
  }));
  EXPECT_EQ(main_->uri(), url("/app"));
}

// The script does not filter absolute addresses by host. The localhost address is loaded in this
// view, and window.open still returns null.
TEST_F(ServicePage, AbsoluteAddressGoesToTheViewForTheGuardToDecide) {
  open();
  const std::string other = url("/elsewhere", "localhost");
  EXPECT_EQ(main_->expect_load([&] {
    EXPECT_EQ(eval("return window.open(" + json(other).dump() + ")"), nullptr);
  }),
            other);
}

struct ClickCase {
  const char* what;
  const char* click;  // script that clicks
  std::optional<std::string> loads;
  json seen;  // what the page's own listener saw
};

// A target _blank link with an href and no download attribute is loaded in the same view, even
// from a click on a child. The page's listener then sees the click already prevented. The stopper
// link still navigates although its own handler stops the click before the window listener sees
// it. Download, href-less and plain links, and a click on the document itself, load nothing and
// stay unprevented.
TEST_F(ServicePage, NewWindowLinksLoadInTheSameView) {
  const std::vector<ClickCase> cases = {
      {"target _blank",
       "document.getElementById('blank').click()",
       "/dest?x=1",
       {{{"target", "blank"}, {"prevented", true}}}},
      {"inside a target _blank link",
       "document.getElementById('inner').click()",
       "/dest2",
       {{{"target", "inner"}, {"prevented", true}}}},
      // Seen before the link's own handler, which keeps the click from the page.
      {"link that stops the click itself", "document.getElementById('stopper').click()", "/dest3",
       json::array()},
      {"download attribute",
       "document.getElementById('download').click()",
       std::nullopt,
       {{{"target", "download"}, {"prevented", false}}}},
      {"no address",
       "document.getElementById('nohref').click()",
       std::nullopt,
       {{{"target", "nohref"}, {"prevented", false}}}},
      {"no new-window target",
       "document.getElementById('plain').click()",
       std::nullopt,
       {{{"target", "plain"}, {"prevented", false}}}},
      {"on the document itself",
       "document.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}))",
       std::nullopt,
       {{{"target", "#document"}, {"prevented", false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    json seen;
    // `seen` is read inside the action, so it reflects the old document before the navigation
    // replaces it.
    const auto click = [&] { seen = eval(std::string(c.click) + "; return __clicks"); };
    if (c.loads) {
      EXPECT_EQ(main_->expect_load(click), url(*c.loads));
    } else {
      EXPECT_TRUE(main_->starts_no_load(click));
      EXPECT_EQ(main_->uri(), url("/app"));
      EXPECT_EQ(eval("return __errors"), json::array());
    }
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
