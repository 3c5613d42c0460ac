/*
 * Runs the GoogleTest suite after installing the ONNX Runtime API.
 */
#include <gtest/gtest.h>

#include "kavo/model_session.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kavo::runtime::init_api();
    return RUN_ALL_TESTS();
}
