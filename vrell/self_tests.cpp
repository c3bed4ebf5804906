#include "vrell/self_tests.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "vrell/key_schedule.h"

namespace vrell {
namespace {

// The seven cases of RFC 4231, case 5 in full (not truncated to 128 bits).
const char* const kHmacExpected[7] = {"B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7",
                                      "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843",
                                      "773EA91E36800E46854DB8EBD09181A72959098B3EF8C122D9635514CED565FE",
                                      "82558A389A443C0EA4CC819899F2083A85F0FAA3E578F8077A2E3FF46729665B",
                                      "A3B6167473100EE06E0C796C2955552BFA6F7C0A6A8AEF8B93F860AAB0CD20C5",
                                      "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54",
                                      "9B09FFA71B942FCB27635FBCD5B0E944BFDC63644F0713938A7F51535C3A35E2"};

void print_lines_of_32(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::printf("%02X", p[i]);
        if (i % 32 == 31 || i + 1 == n) std::printf("\n");
    }
}

}  // namespace

int hmac_self_test() {
    const std::string long_key(131, '\xaa');
    const uint8_t k4[25] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    struct Case {
        std::string key, data;
    } cases[7] = {
        {std::string(20, '\x0b'), "Hi There"},
        {"Jefe", "what do ya want for nothing?"},
        {std::string(20, '\xaa'), std::string(50, '\xdd')},
        {std::string(reinterpret_cast<const char*>(k4), sizeof k4), std::string(50, '\xcd')},
        {std::string(20, '\x0c'), "Test With Truncation"},
        {long_key, "Test Using Larger Than Block-Size Key - Hash Key First"},
        {long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm."},
    };
    int rc = 0;
    std::printf("Tests HMAC\n");
    for (const Case& c : cases) {
        uint8_t out[kHashLen];
        hmac_sha256(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(),
                    reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), out);
        std::string got = brix::bytes_to_hex(out, kHashLen);
        std::printf("%s\n", got.c_str());
        if (got != kHmacExpected[&c - cases]) rc = -1;
    }
    std::printf("Should be\n");
    for (const char* e : kHmacExpected) std::printf("%s\n", e);
    return rc;
}

int im_self_test(SerialIm& im, int hw, const std::string& aid_hex, const std::string& pin) {
    if (im.select_at_start() != 0 || im.open(aid_hex, pin) != 0) {
        std::printf("IM_open error\n");
        return -1;
    }
    const uint8_t one = 0x01;
    uint8_t out[kHashLen];
    int rc = 0;
    if (im.binder(&one, 1, out) != 0) {
        std::printf("IM_Finished error\n");
        rc = -1;
    }
    if (rc == 0 && im.derive(&one, 1, out) != 0) {
        std::printf("IM_derive error\n");
        rc = -1;
    }
    wipe(out, sizeof out);
    if (rc == 0 && hw < 100) {
        const uint8_t label[3] = {'a', 'b', 'c'};
        uint8_t value[kImResponseRoom];
        for (uint8_t p1 = 0; p1 <= 1 && rc == 0; ++p1) {
            int n = im_label(im, p1, label, value, sizeof value);
            if (n < 0) {
                std::printf("IM_label error\n");
                rc = -1;
            }
        }
        uint8_t digest[kHashLen], sig[kImResponseRoom];
        std::memset(digest, 0x5A, sizeof digest);
        int n = rc == 0 ? im_sign(im, kImSigningKey, digest, sig, sizeof sig) : -1;
        if (rc == 0 && n < 0) {
            std::printf("IM_sign error\n");
            rc = -1;
        }
        if (n > 0) print_lines_of_32(sig, n < 64 ? static_cast<size_t>(n) : 64);
    }
    im.close();
    return rc;
}

}  // namespace vrell
