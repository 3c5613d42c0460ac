#include <stdexcept>

#include "kavo/detection.h"

namespace kavo {

std::vector<Box> Detection::boxes_from_bitmap(const cv::Mat&, const cv::Mat&, int, int) const {
    throw std::logic_error("not built yet");
}
std::pair<std::vector<cv::Point2f>, float> Detection::get_min_boxes(const std::vector<cv::Point>&) {
    throw std::logic_error("not built yet");
}
float Detection::box_score(const cv::Mat&, const std::vector<cv::Point>&) { throw std::logic_error("not built yet"); }
std::vector<Box> Detection::filter_polygon(const std::vector<Box>&, int, int) const {
    throw std::logic_error("not built yet");
}
std::vector<cv::Point2f> Detection::clockwise_order(const std::vector<cv::Point2f>&) {
    throw std::logic_error("not built yet");
}
std::vector<cv::Point> Detection::clip_points(std::vector<cv::Point>, int, int) {
    throw std::logic_error("not built yet");
}

}  // namespace kavo
