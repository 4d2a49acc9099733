// A local stand-in of the service for the end-to-end tests and the README's run
// command: HTTPS with a certificate made at test time, the pages the program
// opens, the two feeds with data a test sets, and a log of every request.
//
//   velmora_standin --cert FILE --key FILE --log FILE [--listen ADDR:PORT] [--listen-http
//   ADDR:PORT]
//                   [--listen-more ADDR:PORT] [--ready FILE] [--host HOST]
//
// --listen-http answers the same paths over plain HTTP as well, and --listen-more on one more
// HTTPS address (another port of the host is another origin, for cross-origin frames).
//
// Until a test changes them, the feeds show a signed-in user with three links
// (two that open in the app on pages of this stand-in under HOST, one for the
// browser) and three unread notifications, so that a person trying the
// program sees a rail with buttons and a badge.
//
// POST /_control with a JSON object changes what the stand-in answers:
//   {"reset": true}                  back to the defaults above
//   {"signed_out": true}             "/links/feed" answers 401
//   {"links": [...]}                 the links of "/links/feed"
//   {"links_feed": <any JSON>}       the whole answer of "/links/feed", as given
//   {"notifications": [{"id","title","body"}...], "unread": N}
//   {"notifications_feed": <any>}    the whole answer of "/notifications/feed", as given
//   {"onload": "<script>"}           run by each page when it has loaded
//   {"links_feed_delay_ms": N}       how long "/links/feed" takes to answer (default 500, like a
//                                    real service's latency; the rail page loads in that time)
// GET /_control answers the current settings.
// GET /_uji/probe is a hostile page for the bridge's tests (pages/probe.html),
// /_uji/pekerja.js a hostile service worker.
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::embedded {
// Page, script and file bodies linked in as bytes with sizes; answer() views them with bytes() and
// respond() copies them into each response.
extern const std::uint8_t standin_app_html[];
extern const std::size_t standin_app_html_size;
extern const std::uint8_t standin_section_html[];
extern const std::size_t standin_section_html_size;
extern const std::uint8_t standin_link_html[];
extern const std::size_t standin_link_html_size;
extern const std::uint8_t standin_probe_html[];
extern const std::size_t standin_probe_html_size;
extern const std::uint8_t standin_report_js[];
extern const std::size_t standin_report_js_size;
extern const std::uint8_t standin_pekerja_js[];
extern const std::size_t standin_pekerja_js_size;
extern const std::uint8_t standin_laporan_pdf[];
extern const std::size_t standin_laporan_pdf_size;
extern const std::uint8_t standin_favicon_ico[];
extern const std::size_t standin_favicon_ico_size;
}  // namespace velmora::embedded

namespace {

using nlohmann::json;
namespace embedded = velmora::embedded;

// A view, not a copy; the linked data lasts for the whole process.
std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

json default_settings(const std::string& host) {
  const std::string pages = "https://" + host + "/pautan/";
  json links = json::array({
      {{"id", 1},
       {"name", "Jadual"},
       {"url", pages + "jadual"},
       {"color", "#2563eb"},
       {"letter", "J"},
       {"open_in", "app"}},
      {{"id", 2},
       {"name", "Dokumen"},
       {"url", "https://dokumen.example/"},
       {"color", "#9333ea"},
       {"letter", "D"},
       {"open_in", "browser"}},
      {{"id", 3},
       {"name", "Pasukan"},
       {"url", pages + "pasukan"},
       {"color", "#ea580c"},
       {"letter", "P"},
       {"open_in", "app"},
       {"shared", true}},
  });
  json notifications = json::array({
      {{"id", 1}, {"title", "Selamat datang"}, {"body", "Akaun anda sudah sedia."}},
      {{"id", 2}, {"title", "Mesyuarat"}, {"body", "Bilik 2, pukul 3"}},
      {{"id", 3}, {"title", "Tugasan baharu"}, {"body", "Semak laporan suku tahun."}},
  });
  // An empty "onload" replaces the page's marker with nothing.
  return json{{"signed_out", false},
              {"links", links},
              {"notifications", notifications},
              {"onload", ""},
              {"links_feed_delay_ms", 500}};
}

// One per process, shared by every request through user_data; settings is what /_control reads and
// merges into.
struct Standin {
  std::string host;
  std::ofstream log;
  json settings;
  // Numbers logged requests from 1 in arrival order.
  std::uint64_t seq = 0;
  // Start of the clock for each entry's "ms".
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Only the first match is replaced; without a match the text comes back unchanged.
std::string replace_once(std::string text, std::string_view marker, std::string_view with) {
  if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

// Used on the request target put into a page, e.g. "/links?a=1&b=<x>" becomes
// "/links?a=1&amp;b=&lt;x&gt;", so the query shows as text.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// no-store makes the browser under test fetch every page and feed again instead of reusing one;
// SOUP_MEMORY_COPY copies the body, so a temporary string may be passed.
void respond(SoupServerMessage* msg, unsigned status, const char* type, std::string_view body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-store");
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_json(SoupServerMessage* msg, unsigned status, const json& value) {
  respond(msg, status, "application/json", value.dump());
}

// An answer held back for a while, as a distant service would give it.
struct LaterAnswer {
  // Holds its own reference, taken in respond_json_later, so the message outlives its handler.
  SoupServerMessage* msg;
  unsigned status;
  std::string body;
};

// Fires once: fills the answer, lets libsoup send it, then drops the reference; the unique_ptr
// frees the LaterAnswer on return.
gboolean on_later_answer_timeout(gpointer data) {
  std::unique_ptr<LaterAnswer> later(static_cast<LaterAnswer*>(data));
  respond(later->msg, later->status, "application/json", later->body);
  soup_server_message_unpause(later->msg);
  g_object_unref(later->msg);
  return G_SOURCE_REMOVE;
}

// A delay of 0 or less answers at once; longer ones are capped at 60000 ms, so 500 waits 500 ms
// and 120000 waits 60000. Pausing stops libsoup from finishing the message when the handler
// returns. The body is serialized now, so a /_control change during the wait does not alter it.
void respond_json_later(SoupServerMessage* msg, unsigned status, const json& value,
                        std::int64_t delay_ms) {
  if (delay_ms <= 0) {
    respond_json(msg, status, value);
    return;
  }
  soup_server_message_pause(msg);
  auto* later = new LaterAnswer{SOUP_SERVER_MESSAGE(g_object_ref(msg)), status, value.dump()};
  g_timeout_add(static_cast<guint>(std::min<std::int64_t>(delay_ms, 60000)),
                on_later_answer_timeout, later);
}

// Flattening joins the received chunks; an empty body gives an empty string without reading the
// data pointer.
std::string request_body(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  g_autoptr(GBytes) flat = soup_message_body_flatten(body);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(flat, &size));
  return size == 0 ? std::string() : std::string(data, size);
}

// The value of one query parameter as sent (still percent-encoded), if present.
std::optional<std::string> query_param(const char* query, std::string_view name) {
  // E.g. query "a=1&after=17&after=3" gives "17", the first match; a bare "after" gives "";
  // "afterx=1" does not match.
  if (query == nullptr) return std::nullopt;
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Bodies up to 64 KiB are logged as JSON when they parse and as a string otherwise; empty or
// larger ones are left out. Invalid UTF-8 is written as U+FFFD, so every request gets a line,
// flushed at once for tests reading the log live.
void record(Standin& standin, SoupServerMessage* msg, const std::string& target,
            const std::string& body) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  auto header = [&](const char* name) {
    const char* value = soup_message_headers_get_one(headers, name);
    return value == nullptr ? std::string() : std::string(value);
  };
  auto elapsed = std::chrono::steady_clock::now() - standin.started;
  json entry{{"seq", ++standin.seq},
             {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
             {"method", soup_server_message_get_method(msg)},
             {"path", target},
             {"host", header("Host")},
             {"user_agent", header("User-Agent")}};
  if (!body.empty() && body.size() <= 64 * 1024) {
    entry["body"] =
        json::parse(body, nullptr, false).is_discarded() ? json(body) : json::parse(body);
  }
  standin.log << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  standin.log.flush();
}

// A "notifications_feed" setting is answered verbatim. Otherwise each item with an id above
// "after" is listed without its id, "last" is the highest id, and unread is the "unread" setting
// or the list's length. E.g. ids 1, 2, 3 with after=2 list only item 3, with last 3 and unread 3;
// a missing or unparseable "after" reads 0 and lists every item with a positive id.
json notifications_feed(const Standin& standin, const char* query) {
  const json& settings = standin.settings;
  if (settings.contains("notifications_feed")) return settings["notifications_feed"];
  // "after" may be anything the page sends, "NaN" included; nothing is newer than NaN.
  double after = 0;
  if (auto text = query_param(query, "after")) after = std::strtod(text->c_str(), nullptr);
  json items = json::array();
  std::int64_t last = 0;
  for (const auto& item : settings["notifications"]) {
    std::int64_t id = item.value("id", std::int64_t{0});
    last = std::max(last, id);
    if (static_cast<double>(id) > after) {
      json shown = item;
      shown.erase("id");
      items.push_back(std::move(shown));
    }
  }
  auto unread =
      settings.value("unread", static_cast<std::int64_t>(settings["notifications"].size()));
  return json{{"ok", true}, {"items", items}, {"last", last}, {"unread", unread}};
}

// Any method other than GET is taken as a change. "reset" is applied first and then each other
// top-level key replaces its setting, so {"reset": true, "unread": 1} gives the defaults with
// unread 1. Settings are never removed except by reset.
void control(Standin& standin, SoupServerMessage* msg, const std::string& body) {
  if (std::string_view(soup_server_message_get_method(msg)) == "GET") {
    respond_json(msg, 200, standin.settings);
    return;
  }
  json change = json::parse(body, nullptr, false);
  if (change.is_discarded() || !change.is_object()) {
    respond_json(msg, 400, json{{"error", "expected a JSON object"}});
    return;
  }
  if (change.value("reset", false)) standin.settings = default_settings(standin.host);
  // Erased so "reset" itself is not stored in the settings.
  change.erase("reset");
  for (auto& [key, value] : change.items()) standin.settings[key] = value;
  respond_json(msg, 200, standin.settings);
}

// Every request is logged before dispatch, /_control calls and 404s included; target keeps the
// query, so the log shows what was asked.
void answer(Standin& standin, SoupServerMessage* msg, const char* path) {
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  std::string target = path;
  if (query != nullptr) target += std::string("?") + query;
  std::string body = request_body(msg);
  record(standin, msg, target, body);

  const std::string_view p = path;
  if (p == "/_control") {
    control(standin, msg, body);
  } else if (p == "/app") {
    std::string page(bytes(embedded::standin_app_html, embedded::standin_app_html_size));
    // The onload script is inserted as is, unescaped, so it runs as page script.
    respond(msg, 200, "text/html; charset=utf-8",
            replace_once(page, "/*ONLOAD*/", standin.settings.value("onload", "")));
  } else if (p == "/links" || p == "/notifications" || p == "/muat-turun") {
    std::string page(bytes(embedded::standin_section_html, embedded::standin_section_html_size));
    // Each marker is replaced once; the path is escaped, the script is not.
    page = replace_once(page, "/*PATH*/", html_escape(target));
    respond(msg, 200, "text/html; charset=utf-8",
            replace_once(page, "/*ONLOAD*/", standin.settings.value("onload", "")));
  } else if (p.starts_with("/pautan/")) {
    std::string page(bytes(embedded::standin_link_html, embedded::standin_link_html_size));
    respond(msg, 200, "text/html; charset=utf-8",
            replace_once(page, "/*PATH*/", html_escape(target)));
  } else if (p == "/links/feed") {
    // Without the key the delay is 0; the defaults set 500. signed_out wins over links_feed, which
    // wins over the built answer, and all three wait the same delay.
    const auto delay = standin.settings.value("links_feed_delay_ms", std::int64_t{0});
    if (standin.settings.value("signed_out", false)) {
      respond_json_later(msg, 401, json{{"ok", false}}, delay);
    } else if (standin.settings.contains("links_feed")) {
      respond_json_later(msg, 200, standin.settings["links_feed"], delay);
    } else {
      respond_json_later(msg, 200, json{{"ok", true}, {"links", standin.settings["links"]}}, delay);
    }
  } else if (p == "/notifications/feed") {
    // Never delayed, unlike the links feed.
    respond_json(msg, 200, notifications_feed(standin, query));
  } else if (p == "/report") {
    // A posted report is kept only in the request log; 204 sends no body.
    respond(msg, 204, "text/plain", "");
  } else if (p == "/_uji/probe") {
    // A hostile page for the bridge's tests; what it does comes from its query.
    respond(msg, 200, "text/html; charset=utf-8",
            bytes(embedded::standin_probe_html, embedded::standin_probe_html_size));
  } else if (p == "/_uji/pekerja.js") {
    respond(msg, 200, "text/javascript; charset=utf-8",
            bytes(embedded::standin_pekerja_js, embedded::standin_pekerja_js_size));
  } else if (p == "/report.js") {
    respond(msg, 200, "text/javascript; charset=utf-8",
            bytes(embedded::standin_report_js, embedded::standin_report_js_size));
  } else if (p == "/files/laporan.pdf") {
    respond(msg, 200, "application/pdf",
            bytes(embedded::standin_laporan_pdf, embedded::standin_laporan_pdf_size));
    // Set after respond() because the headers go out only after the handler returns; attachment
    // makes a browser download the file instead of showing it.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Content-Disposition", "attachment; filename=\"laporan.pdf\"");
  } else if (p == "/favicon.ico") {
    respond(msg, 200, "image/vnd.microsoft.icon",
            bytes(embedded::standin_favicon_ico, embedded::standin_favicon_ico_size));
  } else {
    respond(msg, 404, "text/plain; charset=utf-8", "not found\n");
  }
}

// One handler serves every path. An exception, e.g. the type_error that a {"signed_out": "yes"}
// setting causes in value(), becomes a 500 with its message.
void on_server_request(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                       GHashTable* /*query*/, gpointer user_data) {
  try {
    answer(*static_cast<Standin*>(user_data), msg, path);
  } catch (const std::exception& e) {
    respond(msg, 500, "text/plain; charset=utf-8", std::string(e.what()) + "\n");
  }
}

gboolean on_process_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

struct Options {
  std::string listen = "127.0.0.1:443";
  std::string listen_http;
  std::string listen_more;
  std::string cert, key, log, ready;
  std::string host = "localhost";
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "velmora_standin: " << why
            << "\nusage: velmora_standin --cert FILE --key FILE --log FILE [--listen ADDR:PORT] "
               "[--ready FILE]"
               " [--host HOST]\n";
  std::exit(2);
}

// Every option takes a value, so any argument in last place, even a known one, stops with "missing
// value"; an unknown one stops with "unknown option". Both exit 2.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    std::string value = argv[++i];
    if (arg == "--listen")
      options.listen = value;
    else if (arg == "--listen-http")
      options.listen_http = value;
    else if (arg == "--listen-more")
      options.listen_more = value;
    else if (arg == "--cert")
      options.cert = value;
    else if (arg == "--key")
      options.key = value;
    else if (arg == "--log")
      options.log = value;
    else if (arg == "--ready")
      options.ready = value;
    else if (arg == "--host")
      options.host = value;
    else
      usage("unknown option");
  }
  if (options.cert.empty() || options.key.empty() || options.log.empty())
    usage("--cert, --key and --log are needed");
  return options;
}

// Splits at the last colon so IPv6 works: "[::1]:8443" gives "::1" and port 8443. Only numeric
// addresses are accepted; a name such as "localhost" ends in usage.
GSocketAddress* socket_address(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) usage("--listen wants ADDR:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  GSocketAddress* address =
      g_inet_socket_address_new_from_string(host.c_str(), std::stoul(listen.substr(colon + 1)));
  if (address == nullptr) usage("--listen wants a numeric address");
  return address;
}

// Reports on stderr and gives main's exit status 1; a null error prints "unknown error".
int fail(const char* what, const GError* error) {
  std::cerr << "velmora_standin: " << what << ": "
            << (error != nullptr ? error->message : "unknown error") << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  Standin standin;
  standin.host = options.host;
  standin.settings = default_settings(standin.host);
  standin.log.open(options.log, std::ios::app);
  if (!standin.log) {
    std::cerr << "velmora_standin: cannot write " << options.log << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }

  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) cert =
      g_tls_certificate_new_from_files(options.cert.c_str(), options.key.c_str(), &error);
  // Read once; every HTTPS listener uses this certificate.
  if (cert == nullptr) return fail("certificate", error);

  g_autoptr(GSocketAddress) address = socket_address(options.listen);

  g_autoptr(SoupServer) server = static_cast<SoupServer*>(g_object_new(
      SOUP_TYPE_SERVER, "tls-certificate", cert, "server-header", "velmora-standin", nullptr));
  // A null path registers the handler for every path.
  soup_server_add_handler(server, nullptr, on_server_request, &standin, nullptr);
  if (!soup_server_listen(server, address, SOUP_SERVER_LISTEN_HTTPS, &error))
    return fail("listen", error);
  if (!options.listen_more.empty()) {
    g_autoptr(GSocketAddress) more = socket_address(options.listen_more);
    if (!soup_server_listen(server, more, SOUP_SERVER_LISTEN_HTTPS, &error))
      return fail("listen (more)", error);
  }
  if (!options.listen_http.empty()) {
    g_autoptr(GSocketAddress) plain = socket_address(options.listen_http);
    // No listen options means plain HTTP on this address.
    if (!soup_server_listen(server, plain, static_cast<SoupServerListenOptions>(0), &error)) {
      return fail("listen (http)", error);
    }
  }

  // Written only after every listener is up, so a test that sees the file can connect at once.
  if (!options.ready.empty() &&
      !g_file_set_contents(options.ready.c_str(), "ready\n", -1, &error)) {
    return fail("ready file", error);
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_process_quit_signal, loop);
  g_unix_signal_add(SIGINT, on_process_quit_signal, loop);
  // Runs until SIGTERM or SIGINT; the autoptrs then release the loop and the server.
  g_main_loop_run(loop);
  return 0;
}
