# Imported target for the ONNX Runtime SDK that scripts/setup.sh unpacks from its
# registry package: headers in include/, libonnxruntime.so.1 in lib/.
set(KAVO_ORT_DIR "${PROJECT_SOURCE_DIR}/.cache/onnxruntime" CACHE PATH "ONNX Runtime SDK folder")

find_path(ORT_INCLUDE_DIR onnxruntime_cxx_api.h PATHS "${KAVO_ORT_DIR}/include" NO_DEFAULT_PATH)
find_file(ORT_LIBRARY libonnxruntime.so.1 PATHS "${KAVO_ORT_DIR}/lib" NO_DEFAULT_PATH)
if(NOT ORT_INCLUDE_DIR OR NOT ORT_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime SDK not found in ${KAVO_ORT_DIR}; run scripts/setup.sh first")
endif()

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_INCLUDE_DIR}"
  # The API table is fetched explicitly at start-up with the version we are written for.
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT")
