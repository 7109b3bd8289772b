// The matting model on OpenCV DNN (processor only, errors only in the log).
#include "backend/imaging/matte_model.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <cstring>
#include <stdexcept>

namespace quorvel::backend::assets {
namespace {

class OpenCvMatteModel final : public MatteModel {
 public:
  explicit OpenCvMatteModel(cv::dnn::Net net) : net_(std::move(net)) {}

  Tensor run(const Tensor& input) override {
    std::vector<int> dims(input.shape.begin(), input.shape.end());
    // setInput copies nothing it does not own, so the blob is built over a private copy.
    cv::Mat blob(static_cast<int>(dims.size()), dims.data(), CV_32F);
    std::memcpy(blob.ptr<float>(), input.data.data(), input.data.size() * sizeof(float));
    net_.setInput(blob);
    const cv::Mat out = net_.forward();
    Tensor result;
    for (int i = 0; i < out.dims; ++i) result.shape.push_back(out.size[i]);
    const cv::Mat dense = out.isContinuous() ? out : out.clone();
    if (dense.depth() != CV_32F) throw std::runtime_error("the model answered no float tensor");
    result.data.assign(dense.ptr<float>(), dense.ptr<float>() + dense.total());
    return result;
  }

 private:
  cv::dnn::Net net_;
};

}  // namespace

std::unique_ptr<MatteModel> load_matte_model(const std::filesystem::path& path) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(path.string());
    if (net.empty()) throw std::runtime_error("the model is empty");
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return std::make_unique<OpenCvMatteModel>(std::move(net));
  } catch (const std::exception& e) {  // cv::Exception is one; its own type is the library's data
    throw std::runtime_error(std::string("cannot load the model: ") + e.what());
  }
}

}  // namespace quorvel::backend::assets
