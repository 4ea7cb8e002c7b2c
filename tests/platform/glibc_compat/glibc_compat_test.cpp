// The stand-ins for glibc's arc4random and _dl_find_object, which the
// portable build links in place of glibc's, against glibc's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>

namespace {

using FindObject = int (*)(void*, dl_find_object*);

// glibc's own, past the test's hidden stand-in.
FindObject GlibcFindObject() {
    return reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
}

int StaticData = 0;

TEST(GlibcCompat, FindObjectAgreesWithGlibcForCodeAndDataOfEveryKindOfObject) {
    const FindObject glibc = GlibcFindObject();
    ASSERT_NE(glibc, nullptr) << "this glibc has no _dl_find_object to compare with";
    ASSERT_NE(glibc, &_dl_find_object);
    void* const addresses[] = {
        reinterpret_cast<void*>(&GlibcFindObject),  // this executable's code
        &StaticData,                                // its data
        reinterpret_cast<void*>(&std::printf),      // libc
        reinterpret_cast<void*>(&dlvsym),           // libc (formerly libdl)
        reinterpret_cast<void*>(&std::terminate),   // libstdc++
    };
    for (void* address : addresses) {
        dl_find_object ours{};
        dl_find_object theirs{};
        ASSERT_EQ(_dl_find_object(address, &ours), 0) << address;
        ASSERT_EQ(glibc(address, &theirs), 0) << address;
        EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start) << address;
        EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end) << address;
        EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame) << address;
        EXPECT_EQ(ours.dlfo_link_map, theirs.dlfo_link_map) << address;
        EXPECT_NE(ours.dlfo_eh_frame, nullptr) << address;
    }
}

TEST(GlibcCompat, FindObjectRefusesAnAddressNoObjectHolds) {
    dl_find_object result{};
    EXPECT_EQ(_dl_find_object(reinterpret_cast<void*>(std::uintptr_t{16}), &result), -1);
    int onTheStack = 0;
    EXPECT_EQ(_dl_find_object(&onTheStack, &result), -1);
}

TEST(GlibcCompat, Arc4randomGivesChangingWords) {
    std::set<std::uint32_t> words;
    for (int i = 0; i < 16; ++i) {
        words.insert(arc4random());
    }
    // Sixteen random words repeat one another with a chance of about 3e-8.
    EXPECT_GE(words.size(), 15U);
}

}  // namespace
