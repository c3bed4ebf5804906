// File protection through a client session: the request lines go to the peer, whose
// 64-digit answer to "r" or "h" seals or opens the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "scripted_server.h"

using brix::test::Fault;
using brix::test::kPskHex;
using brix::test::ScriptedServer;

namespace {

// Runs vrell with file protection words against a scripted peer that hands out the key, then looks
// at the files left on disk. The peer's reply function sees each request line and answers a key
// request with these 64 digits. Sealing and opening happen in separate sessions with separate
// peers, so the file opens only if the second peer gives the same key as the first; the failure
// tests change the key or the form of the reply.
const std::string kMaterial = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// Each word becomes its own -H option, in the order given.
brix::test::RunResult client(int port, const std::vector<std::string>& words) {
    std::vector<std::string> a = {VRELL_PROGRAM, "-c",   "-p", std::to_string(port),
                                  "-S",          "test", "-H", "psk" + std::string(kPskHex),
                                  "-H",          "noim"};
    for (const std::string& w : words) {
        a.push_back("-H");
        a.push_back(w);
    }
    return brix::test::run(a);
}

TEST(FileProtection, EncryptThenDecryptThroughThePeer) {
    brix::test::TempDir tmp("/tmp/vrell-fp-");
    std::string file = tmp.dir() + "/a.txt";
    std::ofstream(file) << "the plans\n";
    std::vector<std::string> seen;
    auto reply = [&](const std::string& line) -> std::string {
        // The peer answers while the client runs, so seen may be read only after peer.join().
        seen.push_back(line);
        if (line[0] == 'r' || line[0] == 'h') return kMaterial + "\r\n";
        return "OK\r\n";
    };
    {
        Fault f{"key peer", nullptr};
        f.app_reply = reply;
        ScriptedServer peer(f);
        brix::test::RunResult r = client(peer.port(), {"metam", "fkey5", "enc" + file});
        peer.join();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("has been encrypted in " + file + ".bin\n"), std::string::npos) << r.out;
    }
    // Sealing takes two requests: a "b" line, answered with OK, then the "r" line whose answer is
    // the key. The assertion guards the indexing below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].substr(0, 3), "b05");
    // The number from fkey5 appears as "05" after the letter; then come 64 digits and CR LF, 69
    // characters in all.
    EXPECT_EQ(seen[0].size(), 3u + 64 + 2);
    EXPECT_EQ(seen[1], "r05\r\n");
    std::string bin = brix::test::read_file(file + ".bin");
    EXPECT_EQ(bin.compare(0, 2, "m~"), 0);
    ::unlink(file.c_str());
    {
        Fault f{"key peer", nullptr};
        f.app_reply = reply;
        ScriptedServer peer(f);
        brix::test::RunResult r = client(peer.port(), {"fkey5", "Dec" + file + ".bin"});
        peer.join();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("has been decrypted in " + file + "\n"), std::string::npos) << r.out;
    }
    // The plaintext was deleted after sealing, so this content can only come from the decryption.
    EXPECT_EQ(brix::test::read_file(file), "the plans\n");
    // seen still holds the first session's lines, so only its last entry is certain to belong to
    // this one. Opening asks with "h" where "enc" asked with "r".
    EXPECT_EQ(seen.back().substr(0, 3), "h05");
}

// 64 digits without CR LF are no key: nothing is written.
TEST(FileProtection, ReplyOfAnotherLengthDoesNotTrigger) {
    brix::test::TempDir tmp("/tmp/vrell-fp-");
    std::string file = tmp.dir() + "/b.txt";
    std::ofstream(file) << "x";
    Fault f{"short key peer", nullptr};
    f.app_reply = [](const std::string&) { return kMaterial; };
    ScriptedServer peer(f);
    brix::test::RunResult r = client(peer.port(), {"Enc" + file});
    peer.join();
    EXPECT_NE(::access((file + ".bin").c_str(), F_OK), 0) << r.out;
    // Asked to protect a file and not done: the run failed.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no key came for file " + file), std::string::npos) << r.err;
}

// A file that does not open with the key the peer gives fails the run, and its
// plaintext name is not written.
TEST(FileProtection, FileThatDoesNotDecryptFailsTheRun) {
    brix::test::TempDir tmp("/tmp/vrell-fp-");
    std::string file = tmp.dir() + "/c.txt";
    std::ofstream(file) << "x";
    std::string key = kMaterial;
    auto peer_with = [&](const std::vector<std::string>& words) {
        Fault f{"key peer", nullptr};
        // Only an "h" line gets the key here, and "Enc" still succeeds: it asks with "h", as "Dec"
        // does. The key is captured by reference, so a later change reaches the next peer.
        f.app_reply = [&](const std::string& line) { return line[0] == 'h' ? key + "\r\n" : "OK\r\n"; };
        ScriptedServer peer(f);
        brix::test::RunResult r = client(peer.port(), words);
        peer.join();
        return r;
    };
    // If sealing had failed, the error below would have another cause than the wrong key.
    ASSERT_EQ(peer_with({"Enc" + file}).code, 0);
    ::unlink(file.c_str());
    // One changed digit is enough: the leading "00" becomes "10", still 64 digits and well formed,
    // so the reply is accepted and the decryption itself fails.
    key[0] = key[0] == '0' ? '1' : '0';
    brix::test::RunResult r = peer_with({"Dec" + file + ".bin"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Decryption error for file " + file + ".bin !!!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("file " + file + ".bin could not be decrypted"), std::string::npos) << r.err;
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

}  // namespace
