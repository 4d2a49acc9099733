/*
 * Serves the embedded pages under kLocalScheme. register_on installs a static handler with this
 * LocalScheme as user data, and the handler passes each request to answer. answer looks the
 * address up in the remembered app's pages and finishes the request with the HTML, or with a
 * file-does-not-exist error. In test builds an environment variable can delay each answer.
 */
#include "shell/gtk/local_scheme.h"

#include <algorithm>

#include "shell/access.h"
#include "shell/gtk/files.h"

namespace velmora::shell::gtk {

void LocalScheme::register_on(WebKitWebContext* context) {
  // this is passed as user data with no destroy function, so the handler relies on the LocalScheme
  // still being alive whenever a request arrives.
  webkit_web_context_register_uri_scheme(context, kLocalScheme, on_local_scheme_request, this,
                                         nullptr);
  // A secure context like https; not "local", which would let these pages
  // reach file: addresses.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kLocalScheme);
}

void LocalScheme::on_local_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<LocalScheme*>(data);
#if VELMORA_TEST_BUILD
  // Test builds only: embedded pages that load late, as on a busy machine.
  const char* delay = g_getenv("VELMORA_TEST_PAGE_DELAY_MS");
  // The value is parsed in base 10, and text that is not a number gives 0, meaning no delay. The
  // wait is capped, so "90000" waits 60000 ms.
  if (const guint64 ms = delay != nullptr ? g_ascii_strtoull(delay, nullptr, 10) : 0; ms > 0) {
    struct Late {
      LocalScheme* self;
      // Holding a reference keeps the request alive until the timer fires. The destroy function
      // deletes the Late, which drops that reference.
      GObjectPtr<WebKitURISchemeRequest> request;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min<guint64>(ms, 60000)),
        [](gpointer p) -> gboolean {
          auto* late = static_cast<Late*>(p);
          late->self->answer(late->request.get());
          return G_SOURCE_REMOVE;
        },
        new Late{self, GObjectPtr<WebKitURISchemeRequest>::ref(request)},
        [](gpointer p) { delete static_cast<Late*>(p); });
    return;
  }
#endif
  self->answer(request);
}

void LocalScheme::answer(WebKitURISchemeRequest* request) {
  auto* self = this;
  guarded("embedded page request", [&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto& app = self->core_.app();
    // Before any app is remembered, every address gets the "not found" error.
    auto page = app ? local_page(app->context().pages, uri != nullptr ? uri : "")
                    : Result<std::string>(make_error("not found"));
    if (!page) {
      GErrorPtr error(g_error_new_literal(WEBKIT_NETWORK_ERROR,
                                          WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                          page.error().message.c_str()));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    const auto size = static_cast<gint64>(page->size());
    // g_bytes_new copies the page, so the stream does not depend on the string that goes away when
    // the lambda returns.
    g_autoptr(GBytes) bytes = g_bytes_new(page->data(), page->size());
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    webkit_uri_scheme_request_finish(request, stream.get(), size, "text/html");
  });
}

}  // namespace velmora::shell::gtk
