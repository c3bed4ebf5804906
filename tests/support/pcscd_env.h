// A real pcscd with sesim behind its vpcd driver, for end-to-end tests that reach a
// card through PC/SC. One pcscd per machine: register every ctest test that uses this
// with the RESOURCE_LOCK pcscd property.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace brix::test {

// The reader under which pcscd presents sesim (vpcd on a port of the rig's own reader configuration).
extern const char kVirtualReader[];

// The sesim program: $BRIX_SESIM when set, else the one built with the tests.
std::string sesim_program();

// Starts pcscd and sesim, and stops both when destroyed (also after a failed start).
class PcscdRig {
public:
    PcscdRig() = default;
    ~PcscdRig() { stop(); }
    PcscdRig(const PcscdRig&) = delete;
    PcscdRig& operator=(const PcscdRig&) = delete;

    // `sesim_config` is the text of a sesim configuration file (keys one per line).
    // Fails when a pcscd is already running, when either program does not start, or
    // when kVirtualReader shows no card within `timeout_ms`; `err` then says why,
    // with the end of both programs' output.
    bool start(const std::string& sesim_config, std::string* err, int timeout_ms = 15000);

    // Takes the card out (stops sesim) or puts it back in (starts it again with the
    // same configuration), waiting until PC/SC sees the change.
    bool remove_card(std::string* err, int timeout_ms = 10000);
    bool insert_card(std::string* err, int timeout_ms = 10000);

    // Stops the pcscd this rig started and starts a new one (sesim keeps running and
    // connects to it again), waiting until PC/SC shows the card.
    bool restart_pcscd(std::string* err, int timeout_ms = 15000);

    void stop();
    bool running() const { return pcscd_ > 0; }

private:
    bool start_sesim(std::string* err);
    std::string logs() const;

    pid_t pcscd_ = -1;
    pid_t sesim_ = -1;
    std::string dir_;
};

// Waits until `reader` is listed and its card is (or is not) present.
bool wait_for_card(const char* reader, bool present, int timeout_ms, std::string* err);

// A global test environment: one pcscd and sesim for the whole test program.
//   ::testing::AddGlobalTestEnvironment(new brix::test::PcscdEnvironment("name demo01\n"));
// A failed start prints why and ends the test program with status 1.
class PcscdEnvironment : public ::testing::Environment {
public:
    explicit PcscdEnvironment(std::string sesim_config) : config_(std::move(sesim_config)) {}
    void SetUp() override;
    void TearDown() override { rig_.stop(); }
    PcscdRig& rig() { return rig_; }

private:
    std::string config_;
    PcscdRig rig_;
};

}  // namespace brix::test
