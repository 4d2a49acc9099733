#pragma once
// The link list update: the command through which the user's links arrive.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/shell.h"
#include "src/json_value.h"
#include "src/links.h"

namespace velmora {

// The most links the program keeps.
inline constexpr std::size_t MAX_LINKS = 60;

// True for a url that begins with "https://" or "http://" (exact case).
bool is_usable_link(const Link& link);

// The usable links of `links`, in order, at most MAX_LINKS of them.
std::vector<Link> keep_usable(std::vector<Link> links);

// Stores the usable links of `links`, redraws the rail and, when the list
// changed, closes the link views it no longer keeps, lays the window out and
// rebuilds the tray menu. Worker thread.
void set_links(const shell::App& app, std::vector<Link> links);

// Page calls of set_links that have not been applied yet. A burst of calls
// (a page that sends its list many times, many pages loading at once) is
// merged: the list of the call dispatched last among those that read well
// wins, it is applied once, and then every merged call is answered. Calls are
// ordered by their dispatch on the main thread, not by when their tasks run,
// since the tasks of one burst run side by side.
struct LinkUpdates {
  std::mutex mutex;
  std::uint64_t issued = 0;                  // tickets handed out, one per call
  std::size_t in_flight = 0;                 // calls whose task has not handed in its list yet
  std::uint64_t newest = 0;                  // the ticket of the newest list handed in
  std::optional<std::vector<Link>> pending;  // that list, until it is applied
  std::vector<shell::Responder> waiting;     // calls answered by the next apply
  bool applying = false;
};

// The ticket of one set_links call. Main thread, when the call is dispatched.
std::uint64_t begin_link_update(const shell::App& app);

// The call's task hands in its kept list (none when the call was rejected and
// already answered) and the call's responder. The task that leaves no call
// being read applies the newest list and answers every call handed in so far
// with null; calls handed in meanwhile go with the next round. So the calls
// of a burst are answered once the list that won has been applied. Worker
// thread.
void finish_link_update(const shell::App& app, std::uint64_t ticket,
                        std::optional<std::vector<Link>> kept,
                        std::optional<shell::Responder> responder);

}  // namespace velmora
