// The yardstick of the start-up benchmark: a plain GTK window with two WebKit
// views side by side and nothing else. The left one is 64 pixels wide and shows
// a local page (the rail page's markup, loaded as HTML), the right one the
// service page given on the command line. Default web context, default
// settings; the only addition is trust in the stand-in's test certificate
// ($SANDBOX_CERT_FILE), without which the service page would not load.
// With --sandbox its web processes run confined (bubblewrap), as Velmora's do,
// so that the confinement's own cost can be told apart from the program's.
//
//   velmora_bare_webviews [--sandbox] <service-url>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace velmora::embedded {
extern const std::uint8_t bench_local_page[];
extern const std::size_t bench_local_page_size;
}  // namespace velmora::embedded

namespace {

void on_window_destroy(GtkWidget* /*window*/, gpointer /*data*/) { gtk_main_quit(); }

void trust_test_certificate(const char* url) {
  const char* cert_file = std::getenv("SANDBOX_CERT_FILE");
  if (cert_file == nullptr) return;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(url, G_URI_FLAGS_NONE, &error);
  g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file(cert_file, &error);
  if (uri == nullptr || cert == nullptr) {
    std::cerr << "velmora_bare_webviews: " << error->message << "\n";
    std::abort();
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), cert,
                                                    g_uri_get_host(uri));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool sandbox = argc == 3 && std::string(argv[1]) == "--sandbox";
  if (argc != 2 && !sandbox) {
    std::cerr << "usage: velmora_bare_webviews [--sandbox] <service-url>\n";
    return 2;
  }
  const char* url = argv[argc - 1];
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  trust_test_certificate(url);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web views");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* local = webkit_web_view_new();
  gtk_widget_set_size_request(local, 64, -1);
  gtk_box_pack_start(GTK_BOX(box), local, FALSE, FALSE, 0);
  GtkWidget* service = webkit_web_view_new();
  gtk_box_pack_start(GTK_BOX(box), service, TRUE, TRUE, 0);

  const std::string page(reinterpret_cast<const char*>(velmora::embedded::bench_local_page),
                         velmora::embedded::bench_local_page_size);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(local), page.c_str(), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(service), url);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
