#include "kavo/reading_order.h"

#include <stdexcept>

namespace kavo {

std::vector<Polygon> sort_polygon(std::vector<Polygon>) { throw std::logic_error("not built yet"); }
cv::Mat crop_image(const cv::Mat&, const Polygon&) { throw std::logic_error("not built yet"); }

}  // namespace kavo
