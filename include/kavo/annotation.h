#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "kavo/polygon.h"

namespace kavo {

// Where the annotated copy of `filepath` goes: `annotated_path` verbatim when
// given, else "<stem>_annotated.png" beside the input.
std::string annotated_output_path(const std::string& filepath, const std::string& annotated_path);

// Green closed outline of one region.
void draw_outline(cv::Mat& canvas, const Polygon& polygon);

// The region's text just above its bounding rectangle.
void draw_label(cv::Mat& canvas, const Polygon& polygon, const std::string& text);

// Writes the canvas; a failed write is not reported.
void write_annotated(const cv::Mat& canvas, const std::string& path);

}  // namespace kavo
