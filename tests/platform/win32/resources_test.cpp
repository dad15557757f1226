// The resources of drennik.exe, read as Event Viewer and Explorer read them.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {
namespace {

class ExecutableResources : public testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data, the executable does not run and its imports are not resolved, yet the
    // resource functions accept the handle.
    module_ = ::LoadLibraryExW(widen(DRENNIK_BINARY).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << errorText(::GetLastError());
  }
  void TearDown() override {
    // GoogleTest calls TearDown() even after a fatal failure in SetUp(), so the handle may still
    // be null.
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(ExecutableResources, MessageTableShowsTheEntryTextUnderEachId) {
  for (const DWORD id : {108U, 109U, 110U}) {
    const std::wstring entry = L"Connection established: 10.0.0.1:1201";
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the va_list parameter points to an array of this type,
    // whose first element replaces %1 in the message.
    const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(entry.c_str())};
    wchar_t text[256] = {};
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module_, id,
                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, 256,
                         reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
    ASSERT_GT(length, 0U) << "id " << id << ": " << errorText(::GetLastError());
    // Compares the start alone, since message table texts usually end with a line break.
    EXPECT_EQ(std::wstring(text).substr(0, entry.size()), entry) << "id " << id;
  }
}

TEST_F(ExecutableResources, VersionIs301) {
  HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const BYTE*>(::LockResource(::LoadResource(module_, found)));
  ASSERT_NE(data, nullptr);
  // VS_VERSIONINFO: length, value length, type, L"VS_VERSION_INFO", padding,
  // then VS_FIXEDFILEINFO at the next 32-bit boundary.
  const std::size_t offset = (6 + sizeof(L"VS_VERSION_INFO") + 3) & ~std::size_t{3};
  // The name takes 16 wide characters with its terminator, or 32 bytes. 6 + 32 + 3 is 41, which
  // the mask rounds down to 40.
  const auto* info = reinterpret_cast<const VS_FIXEDFILEINFO*>(data + offset);
  // Confirms that the offset led to the structure before its fields are trusted.
  ASSERT_EQ(info->dwSignature, 0xFEEF04BDU);
  // The major and minor numbers are the halves of the first DWORD, and the third number is the
  // upper half of the second: 3.0.1.
  EXPECT_EQ(HIWORD(info->dwFileVersionMS), 3U);
  EXPECT_EQ(LOWORD(info->dwFileVersionMS), 0U);
  EXPECT_EQ(HIWORD(info->dwFileVersionLS), 1U);
}

TEST_F(ExecutableResources, ManifestAsksForTheUtf8CodePage) {
  HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const char*>(::LockResource(::LoadResource(module_, found)));
  // Resource data has no terminating null, so the length must come from SizeofResource().
  const std::string manifest(data, ::SizeofResource(module_, found));
  // Leaves the tag open, as attributes such as a namespace may follow its name.
  EXPECT_NE(manifest.find("<activeCodePage"), std::string::npos);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
  EXPECT_NE(manifest.find("asInvoker"), std::string::npos);
}

}  // namespace
}  // namespace drennik::win32
