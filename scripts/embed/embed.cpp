// Build-time tool: turns one file into constant data of the program.
//   velmora_embed_tool raw|brotli|png-rgba <symbol> <input> <output.cpp>
#include <brotli/encode.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads the whole file as bytes; any open failure ends the tool with exit status 1.
std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "embed: cannot read " << path << "\n";
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& in) {
  // BrotliEncoderMaxCompressedSize bounds the output for any input, so the buffer never needs to
  // grow; `size` goes in as capacity and comes back as the bytes written.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                            in.data(), &size, out.data()) == BROTLI_FALSE) {
    std::cerr << "embed: brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// Uses libpng's simplified API: the header is read first, then setting the format makes
// finish_read convert any PNG to 8 bits each of red, green, blue and alpha, packed row after row
// (stride 0).
std::vector<std::uint8_t> png_rgba(const std::vector<std::uint8_t>& in) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, in.data(), in.size()) == 0) {
    std::cerr << "embed: not a PNG: " << image.message << "\n";
    std::exit(1);
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) == 0) {
    std::cerr << "embed: PNG decoding failed: " << image.message << "\n";
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: velmora_embed_tool raw|brotli|png-rgba <symbol> <input> <output>\n";
    return 2;
  }
  // Exit status 2 means a usage error (argument count or mode); 1 means a read, encode or write
  // failure.
  const std::string mode = argv[1];
  const std::string symbol = argv[2];
  std::vector<std::uint8_t> data = read_file(argv[3]);
  if (mode == "brotli") {
    data = brotli(data);
  } else if (mode == "png-rgba") {
    data = png_rgba(data);
  } else if (mode != "raw") {
    std::cerr << "embed: unknown mode " << mode << "\n";
    return 2;
  }
  std::ofstream out(argv[4], std::ios::binary);
  // The extern declarations precede the definitions so the const arrays get external linkage; a
  // namespace-scope const would otherwise be internal and unreachable from other files.
  out << "// Generated at build time from " << argv[3]
      << "\n#include <cstddef>\n#include <cstdint>\n"
      << "namespace velmora::embedded {\nextern const std::uint8_t " << symbol << "[];\n"
      << "extern const std::size_t " << symbol << "_size;\n"
      << "alignas(16) const std::uint8_t " << symbol << "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A line break every 20 bytes keeps the generated source readable.
    if (i % 20 == 0) out << "\n";
    out << static_cast<unsigned>(data[i]) << ",";
  }
  // C++ forbids an empty array, so one placeholder element is written while the emitted size stays
  // 0.
  if (data.empty()) out << "0";
  out << "\n};\nconst std::size_t " << symbol << "_size = " << data.size() << ";\n}\n";
  // The stream state reflects both a failed open and a failed write, giving status 1 in either
  // case.
  return out ? 0 : 1;
}
