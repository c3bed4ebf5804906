#include "core/access.h"

#include <atomic>

#include "core/idfiles.h"
#include "core/policy.h"
#include "core/server_state.h"

namespace brix {

namespace {

// Swapped whole with the atomic shared_ptr functions: a reader copies the pointer (and
// so keeps the tables alive) without ever seeing a half-written one.
AccessRef g_published = std::make_shared<const AccessTables>();
// Counts the publications. Those functions take a lock shared by every thread: a
// session asks this count first on every APDU and reads the tables only after a reload.
std::atomic<uint64_t> g_generation{0};

}  // namespace

AccessTables::AccessTables() {
    for (Policy& p : policies) {
        p.default_access = 1;
        p.rule_count = 0;
    }
}

const User* AccessTables::user(int uid) const {
    return uid >= 0 && uid < user_count ? &users[uid] : nullptr;
}

int AccessTables::user_find_by_cn(const std::string& name) const {
    for (int i = 0; i < user_count; ++i)
        if (name == users[i].name) return i;
    return -1;
}

int AccessTables::user_seid(int uid, int k) const {
    const User* u = user(uid);
    if (!u || k < 0 || k >= u->seid_count) return -1;
    return user_seids[u->first + k];
}

AccessRef access_tables() {
    return std::atomic_load(&g_published);
}

void access_publish(AccessRef tables) {
    std::atomic_store(&g_published, std::move(tables));
    g_generation.fetch_add(1, std::memory_order_release);
}

AccessUser AccessUser::admit(const std::string& cn) {
    AccessUser u;
    // The count first: a publication between the two reads makes the tables look older
    // than they are (read again at the next APDU), never newer.
    u.generation_ = g_generation.load(std::memory_order_acquire);
    u.tables_ = access_tables();
    u.uid_ = u.tables_->user_find_by_cn(cn);
    u.cn_ = cn;
    return u;
}

AccessUser AccessUser::by_uid(int uid) {
    AccessUser u;
    u.generation_ = g_generation.load(std::memory_order_acquire);
    u.tables_ = access_tables();
    if (const User* row = u.tables_->user(uid)) {
        u.uid_ = uid;
        u.cn_ = row->name;
    }
    return u;
}

AccessRef AccessUser::tables_now(int* uid) const {
    if (g_generation.load(std::memory_order_acquire) == generation_) {
        *uid = uid_;
        return tables_;
    }
    AccessRef now = access_tables();
    *uid = now == tables_ ? uid_ : cn_.empty() ? -1 : now->user_find_by_cn(cn_);
    return now;
}

std::shared_ptr<AccessTables> access_read_files(ServerState& state) {
    auto tables = std::make_shared<AccessTables>();
    policies_set_default_access(*tables, state.settings.se_default_access);
    read_users(state.config_dir, state.seids, *tables, NewSeids::Leave);
    read_policy_files_after_identification(state, *tables);
    return tables;
}

}  // namespace brix
