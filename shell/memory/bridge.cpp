// Page calls: the shell's access check and the program's dispatcher.

#include "shell/memory/impl.h"

#include <cstdio>

#include "shell/access.h"

namespace velmora::shell::memory {

namespace {
// Where a page call's answer lands, whichever thread gives it.
struct AnswerBox : std::enable_shared_from_this<AnswerBox> {
  std::mutex mutex;
  MemoryBackend::Answer answer;

  // The responder holds a shared pointer, so the box stays alive for whichever thread answers,
  // even after invoke has returned.
  Responder responder() {
    return Responder([self = shared_from_this()](bool ok, json value) {
      std::lock_guard lock(self->mutex);
      // A later answer overwrites an earlier one.
      self->answer = MemoryBackend::Answer{true, ok, std::move(value)};
    });
  }
  MemoryBackend::Answer take() {
    std::lock_guard lock(mutex);
    return answer;
  }
};
}  // namespace

MemoryBackend::Answer MemoryBackend::invoke(const std::string& webview, const std::string& page_url,
                                            const std::string& command, const json& args) {
  return invoke_text(webview, page_url, command, args.dump());
}

MemoryBackend::Answer MemoryBackend::invoke_text(const std::string& webview,
                                                 const std::string& page_url,
                                                 const std::string& command,
                                                 std::string args_json) {
  std::optional<App> app;
  std::string window;
  {
    std::lock_guard lock(impl_->mutex);
    auto* view = impl_->find_webview(webview);
    // An unknown web view or a released application gives a default Answer.
    if (!view) return {};
    window = view->window;
    app = impl_->application();
  }
  if (!app) return {};

  auto box = std::make_shared<AnswerBox>();
  Responder responder = box->responder();
  PageCall call{
      .command = command,
      .webview = webview,
      .window = window,
      .page_url = page_url,
      .invoke_key = invoke_key(),
      .args_json = std::move(args_json),
  };
  dispatch_call(*app, std::move(call), responder);
  // A command that runs as a task answers later.
  if (!responder.answered()) wait_idle();
  return box->take();
}

MemoryBackend::Answer MemoryBackend::post_message(const std::string& webview,
                                                  const std::string& text) {
  std::optional<App> app;
  std::string window;
  PageDocument document;
  {
    std::lock_guard lock(impl_->mutex);
    auto* view = impl_->find_webview(webview);
    if (!view) return {};
    window = view->window;
    document = view->document;
    app = impl_->application();
  }
  if (!app) return {};

  auto box = std::make_shared<AnswerBox>();
  Responder responder = box->responder();
  auto access = receive_page_message(*app, Sender{webview, window}, document, text, responder);
  // A call refused by the access check is answered at once with the error's message.
  if (!access) return Answer{true, false, access.error().message};
  // A dropped call had the wrong key: the document's wrong_key() decides whether to print the
  // report and whether to park the call, which is then counted and left unanswered; otherwise it
  // is rejected with kTooManyWrongKeys.
  if (*access == Access::Dropped) {
    bool park = false;
    {
      std::lock_guard lock(impl_->mutex);
      if (auto* view = impl_->find_webview(webview)) {
        const auto wrong = view->document.wrong_key();
        if (wrong.report) {
          std::fputs(kWrongKeyReport, stderr);
          std::fputc('\n', stderr);
        }
        park = wrong.park;
        if (park) ++view->parked_calls;
      }
    }
    if (!park) responder.reject(kTooManyWrongKeys);
  }
  if (!responder.answered()) wait_idle();
  return box->take();
}

}  // namespace velmora::shell::memory
