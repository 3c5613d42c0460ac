/*
 * Draws recognized regions onto a copy of the page and saves it. The drawing functions change the
 * canvas they are given and cut coordinates to whole pixels through truncated_points.
 */
#include "kavo/annotation.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kavo {

std::string annotated_output_path(const std::string& filepath, const std::string& annotated_path) {
    // A path given by the caller is used as it stands. Otherwise "scans/a.b.jpg" becomes
    // "scans/a.b_annotated.png": only the last extension is dropped.
    if (!annotated_path.empty()) {
        return annotated_path;
    }
    const std::filesystem::path input(filepath);
    const std::filesystem::path name = input.stem().string() + "_annotated.png";
    return (input.parent_path() / name).string();
}

void draw_outline(cv::Mat& canvas, const Polygon& polygon) {
    const std::vector<std::vector<cv::Point>> contours{truncated_points(polygon)};
    cv::polylines(canvas, contours, true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
}

void draw_label(cv::Mat& canvas, const Polygon& polygon, const std::string& text) {
    const cv::Rect bounds = cv::boundingRect(truncated_points(polygon));
    // The text baseline sits 2 pixels above the region, held at row 0 for regions at the top edge.
    const cv::Point origin(bounds.x, std::max(bounds.y - 2, 0));
    cv::putText(canvas, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(200, 200, 0), 1, cv::LINE_AA,
                false);
}

void write_annotated(const cv::Mat& canvas, const std::string& path) {
    // A write that reports failure is deliberately not an error.
    static_cast<void>(cv::imwrite(path, canvas, std::vector<int>()));
}

}  // namespace kavo
