/*
 * Hands the tests the file system that the platform layer makes.
 */
#include "support/native_file_system.h"

#include "platform/native_platform.h"

namespace drennik::support {

std::unique_ptr<FileSystem> nativeFileSystem() { return makeNativeFileSystem(); }

}  // namespace drennik::support
