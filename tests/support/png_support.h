#pragma once
// Pictures read back with libpng, the library that wrote them, as 8-bit RGBA from the top row down.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <filesystem>

#include "raster/render.h"

namespace hilvan::testing {

inline RgbaPicture ReadPng(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  RgbaPicture p;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    ADD_FAILURE() << "cannot read " << file << ": " << image.message;
    return p;
  }
  image.format = PNG_FORMAT_RGBA;
  p.width = static_cast<std::int32_t>(image.width);
  p.height = static_cast<std::int32_t>(image.height);
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return p;
}

}  // namespace hilvan::testing
