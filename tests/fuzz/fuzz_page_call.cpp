// Raw page messages into the program on the in-memory shell: the message is
// read, checked against the access table and handed to the program's
// dispatcher, as a backend does with what a page posts. Nothing may crash, an
// answer is null or a text in valid UTF-8, and the program still answers a
// good call afterwards.
//
// Input: the first byte picks the sending page; the rest is the message text,
// in which "@K@" stands for this launch's invoke key (the fuzzer cannot guess
// it, and without it every call is dropped before the dispatcher). Each page
// has committed once, so its document's serial is 1.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.h"
#include "shell/access.h"
#include "shell/memory/memory_backend.h"
#include "src/lifecycle.h"

namespace {

using velmora::shell::memory::MemoryBackend;

struct Program {
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  velmora::shell::App app;

  Program() : app(*velmora::start_up(backend, {"velmora"})) {
    if (!backend->start_loop(app, &velmora::on_run_event).ok()) std::abort();
  }
};

Program& program() {
  static auto* p = new Program();  // lives until the process ends
  return *p;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.substr(0, 400).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Program& p = program();
  const std::string host(velmora::config::service_host());
  struct Page {
    velmora::shell::Sender sender;
    velmora::shell::PageDocument document;
  };
  static auto* pages = [&host] {
    auto* p = new std::vector<Page>{{{"velmora", "main"}, {}},
                                    {{"rail", "main"}, {}},
                                    {{"velmora", "main"}, {}},
                                    {{"bm-7", "main"}, {}}};
    (*p)[0].document.committed("https://" + host + "/app");
    (*p)[1].document.committed(velmora::shell::local_page_url("rail.html"));
    (*p)[2].document.committed("http://" + host + "/");
    (*p)[3].document.committed("https://" + host + "/links");
    return p;
  }();
  const Page& page = (*pages)[data[0] % 4];

  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (auto at = text.find("@K@"); at != std::string::npos; at = text.find("@K@", at)) {
    text.replace(at, 3, velmora::shell::invoke_key());
    at += velmora::shell::invoke_key().size();
  }

  struct Box {
    std::mutex mutex;
    bool answered = false;
    bool ok = false;
    nlohmann::json value;
  };
  auto box = std::make_shared<Box>();
  velmora::shell::Responder responder([box](bool ok, nlohmann::json value) {
    std::lock_guard lock(box->mutex);
    box->answered = true;
    box->ok = ok;
    box->value = std::move(value);
  });
  const auto status =
      velmora::shell::receive_page_message(p.app, page.sender, page.document, text, responder);
  p.backend->wait_idle();
  {
    std::lock_guard lock(box->mutex);
    if (!status && box->answered) fail("a malformed message was answered", text);
    if (box->answered) {
      if (box->ok && !box->value.is_null()) fail("a command answered other than null", text);
      if (!box->ok && !box->value.is_string()) fail("a rejection that is not a text", text);
      try {
        (void)box->value.dump();
      } catch (const std::exception& e) {
        fail("an answer that is not valid UTF-8", e.what());
      }
    }
  }

  // The program still answers; the record of requests is dropped so that it
  // does not grow with the run.
  const auto again =
      p.backend->invoke_text("velmora", "https://" + host + "/app", "set_unread", R"({"n":0})");
  if (!again.answered || !again.ok) fail("the program no longer answers", text);
  p.backend->clear_requests();
  return 0;
}
