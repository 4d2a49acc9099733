/*
 * Holds the program's embedded pages as stored byte arrays and turns a stored page back into its
 * text. embedded_pages builds the path table once per call, find looks a path up in it, and
 * decompress_page decodes the bytes it returns as a Brotli stream. The array and size symbols are
 * defined in generated source whose names must match these declarations.
 */
#include <brotli/decode.h>

#include <memory>

#include "config/context.h"

namespace velmora::embedded {
extern const std::uint8_t page_rail_html[];
extern const std::size_t page_rail_html_size;
extern const std::uint8_t page_index_html[];
extern const std::size_t page_index_html_size;
}  // namespace velmora::embedded

namespace velmora::config {

PageTable embedded_pages() {
  PageTable table;
  table.pages.emplace_back("/rail.html",
                           std::span(embedded::page_rail_html, embedded::page_rail_html_size));
  table.pages.emplace_back("/index.html",
                           std::span(embedded::page_index_html, embedded::page_index_html_size));
  return table;
}

// Linear search; the first entry whose path equals `path` exactly wins, and an unknown path gives
// nullopt.
std::optional<std::span<const std::uint8_t>> PageTable::find(std::string_view path) const {
  for (const auto& [p, bytes] : pages) {
    if (p == path) return bytes;
  }
  return std::nullopt;
}

// The whole stored page is given at once, so a decoder that still wants input after consuming it
// all means the stream was cut short; empty input ends the same way.
Result<std::string> decompress_page(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return make_error("out of memory");
  std::string out;
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  for (;;) {
    std::uint8_t buffer[16384];
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // Output produced in this round is kept before the result is judged, so no decoded bytes are
    // lost when the buffer filled.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream followed by extra bytes is refused rather than silently ignored.
      if (avail_in != 0) return make_error("trailing bytes after the compressed page");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return make_error("truncated compressed page");
    return make_error(std::string("corrupt compressed page: ") +
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace velmora::config
