// Serving library images, uploads and trashed images from a folder: names checked, the file
// opened beneath its folder without following links and streamed in blocks; PNG files without
// a colour space get the sRGB chunk on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/http/message.h"
#include "platform/file.h"

namespace quorvel::backend::assets {

inline constexpr std::size_t kServeBlock = 262'144;

// The MIME type of an image name by its extension; empty when not an image we serve.
std::string_view image_mime_type(std::string_view name);

// An image opened for serving or copying.
struct OpenedImage {
  std::shared_ptr<platform::File> file;
  std::uint64_t size = 0;         // of the file
  std::string_view mime;
  bool add_srgb = false;          // an untagged PNG: the sRGB chunk goes after its header

  std::uint64_t served_size() const;
  // Writes the served bytes (with the chunk where it belongs) in blocks; false when `write`
  // refused a piece or the file could not be read to its end.
  bool copy_to(const std::function<bool(std::string_view)>& write) const;
};

// Why an image could not be opened: the reply's status and message.
struct ImageOpenError : std::runtime_error {
  ImageOpenError(int status, const char* message) : std::runtime_error(message), status(status) {}
  int status;
};

// Opens `root`/`subfolder`/`name` under the rules of serve_image; throws ImageOpenError.
OpenedImage open_image(const std::filesystem::path& root, std::string_view name, std::string_view subfolder = {});

// The reply for `root`/`subfolder`/`name`: 400 "图片路径无效" for a bad name or subfolder or a
// path that leaves the root or meets a link, 400 "图片格式无效" for another extension, 404
// "图片不存在或无法读取" when the file cannot be opened; else 200 streamed.
Response serve_image(const std::filesystem::path& root, std::string_view name, std::string_view subfolder = {});

// `quorvel_<32 hex>.<png|jpg|webp>`, letter case ignored.
bool is_upload_name(std::string_view name);

// The folder of slimmed upload previews inside an input folder.
std::filesystem::path preview_dir(const std::filesystem::path& input);

}  // namespace quorvel::backend::assets
