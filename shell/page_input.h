#pragma once
// Rules for what pages send, checked once for both backends and for the
// program's readers: how deep their JSON may nest, and how their texts are cut
// or made valid before they go anywhere else.
//
// Every function here is pure and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace velmora::shell {

// Arrays and objects nest at most this deep in JSON that a page sends; common
// JSON readers stop at the same depth.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Fails with "JSON nested deeper than 128 levels" when arrays and objects in
// `text` nest deeper than kMaxJsonDepth. A linear scan of the text, made before
// any tree is built; text that is not JSON at all is left to the reader.
Status check_json_depth(std::string_view text);

// A page call's command name and argument text (JSON) together are at most
// this many UTF-16 code units long: the length a page's script sees. The
// largest call a page makes is a link list, of which the program keeps 60; a
// link takes a few hundred characters, so a feed of thousands still fits.
inline constexpr std::size_t kMaxPageCallLength = std::size_t{1} << 20;
// The refusal of a longer call. The bridge refuses it before its text leaves
// the page's process, and again when it arrives, before anything is read.
inline constexpr const char* kPageCallTooLong = "page call longer than 1048576 characters";
static_assert(kMaxPageCallLength == 1048576, "the refusal names the bound");
// A page message (the call with its key and its document, as JSON text) whose
// call is within kMaxPageCallLength is never longer than this many bytes: JSON
// writes a code unit as at most six bytes.
inline constexpr std::size_t kMaxPageMessageBytes = 6 * kMaxPageCallLength + 4096;

// The calls of one document that are in flight (sent on, not yet answered): at
// most this many, and at most this long together (in the units above). The
// service's own calls are a link list, an unread count and a notification per
// new item of its feed, a few at a time. A small call costs the program
// little (a burst of thousands of link lists is carried out and freed), so the
// count is generous; the length is what costs memory and time, and a flood at
// the bound costs at most sixteen calls of the longest kind at once.
inline constexpr std::size_t kMaxPageCallsInFlight = 8192;
inline constexpr std::size_t kMaxPageCallTextInFlight = 16 * kMaxPageCallLength;
// The refusal of a call beyond either bound. The bridge refuses it before it
// leaves the page's process, and the program again on arrival from a view that
// has that much in flight already.
inline constexpr const char* kTooManyPageCallsInFlight = "too many page calls in flight";

// The count and total length of the calls one page has in flight, against a
// bound of each. The owner keeps it on one thread.
class CallsInFlight {
 public:
  constexpr CallsInFlight(std::size_t max_calls, std::size_t max_length)
      : max_calls_(max_calls), max_length_(max_length) {}

  // Counts one more call of `length`; false, counting nothing, when the count
  // or the total length would pass its bound.
  [[nodiscard]] bool take(std::size_t length) {
    if (calls_ >= max_calls_ || length > max_length_ - length_) return false;
    ++calls_;
    length_ += length;
    return true;
  }
  // A call that `take` counted has been answered, or dropped.
  void give_back(std::size_t length) {
    if (calls_ > 0) --calls_;
    length_ -= length < length_ ? length : length_;
  }
  [[nodiscard]] std::size_t calls() const { return calls_; }
  [[nodiscard]] std::size_t length() const { return length_; }

 private:
  std::size_t max_calls_;
  std::size_t max_length_;
  std::size_t calls_ = 0;
  std::size_t length_ = 0;
};

// How many UTF-16 code units the UTF-8 `text` takes (a byte that is not
// well-formed UTF-8 counts as one).
std::size_t utf16_length(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` with every byte that is not part of a well-formed UTF-8 character
// replaced by U+FFFD.
std::string utf8_valid(std::string_view text);

// A desktop notification's title and body are each cut to this many bytes,
// on a character boundary, before they go to the notification service.
inline constexpr std::size_t kMaxNotificationTextBytes = 4096;

// `text` cut to kMaxNotificationTextBytes on a character boundary, with every
// byte that is not well-formed UTF-8 replaced (a file name may carry such).
std::string notification_text(std::string_view text);

}  // namespace velmora::shell
