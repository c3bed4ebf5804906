#include "plix/pki.h"

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/config_report.h"
#include "core/console.h"
#include "core/settings.h"
#include "plix/server.h"

namespace brix {

namespace {

std::mutex g_store_lock;
X509_STORE* g_store = nullptr;

bool is_bad_decrypt(unsigned long e) {
    return (ERR_GET_LIB(e) == ERR_LIB_PROV && ERR_GET_REASON(e) == PROV_R_BAD_DECRYPT) ||
           (ERR_GET_LIB(e) == ERR_LIB_EVP && ERR_GET_REASON(e) == EVP_R_BAD_DECRYPT);
}

// Why the last call failed, from the TLS library's error queue, which is emptied. The
// first error is the cause; the ones behind it only say who passed it on.
std::string failure_reason() {
    unsigned long first = ERR_peek_error();
    bool bad_decrypt = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;) bad_decrypt = bad_decrypt || is_bad_decrypt(e);
    if (bad_decrypt) return "cannot decrypt it: wrong pass phrase (password)";
    if (first == 0) return "no detail";
    if (ERR_SYSTEM_ERROR(first)) return std::strerror(ERR_GET_REASON(first));
    const char* reason = ERR_reason_error_string(first);
    return reason ? reason : "error " + std::to_string(first);
}

bool failed(std::string* why, const char* setting, const std::string& file) {
    *why = std::string("cannot load ") + setting + " " + file + ": " + failure_reason();
    return false;
}

int64_t epoch_of(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

std::string date_text(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Every client would be refused under an expired CA or past the revocation list's next
// update, and every handshake fails with an expired server certificate: a file in that
// state does not serve, so it is refused like one that cannot be read.
bool expired(std::string* why, const char* setting, const std::string& file, const char* what, int64_t when) {
    if (when == 0 || when > static_cast<int64_t>(std::time(nullptr))) return false;
    *why = std::string(setting) + " " + file + ": " + what + " " + date_text(when);
    return true;
}

bool store_in_date(const Settings& s, X509_STORE* store, std::string* why) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
        if (X509* ca = X509_OBJECT_get0_X509(o)) {
            if (expired(why, "ca_file", s.ca_file, "a CA expired on", epoch_of(X509_get0_notAfter(ca)))) return false;
        } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) {
            if (expired(why, "crl_file", s.crl_file, "past its next update since",
                        epoch_of(X509_CRL_get0_nextUpdate(crl))))
                return false;
        }
    }
    return true;
}

bool load_crl(X509_STORE* store, const std::string& file, std::string* why) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (!lookup || X509_load_crl_file(lookup, file.c_str(), X509_FILETYPE_PEM) <= 0)
        return failed(why, "crl_file", file);
    // Every certificate of the chain is checked, not the client's alone: a client under
    // an intermediate CA that its issuer revoked is refused too. So every CA of a chain
    // must have a current CRL in the file.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    return true;
}

// OpenSSL works out a certificate's extensions (its key identifiers, its purposes) the
// first time a chain is checked against it and keeps them in the certificate. Worked out
// here, before the store is shared, the handshakes of many sessions at once only read
// them.
void cache_extensions(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    const int count = sk_X509_OBJECT_num(objects);
    for (int i = 0; i < count; ++i)
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
}

}  // namespace

X509_STORE* pki_client_store_load(const Settings& s, std::string* why) {
    // Left-overs of earlier calls (the optional random seed file) are no reason of ours.
    ERR_clear_error();
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        *why = "cannot create a certificate store: " + failure_reason();
        return nullptr;
    }
    bool ok = X509_STORE_load_file(store, s.ca_file.c_str()) == 1 || failed(why, "ca_file", s.ca_file);
    // A directory of hashed CA names is trusted only where the operator names one.
    ok = ok &&
         (s.ca_dir.empty() || X509_STORE_load_path(store, s.ca_dir.c_str()) == 1 || failed(why, "ca_dir", s.ca_dir));
    ok = ok && (s.crl_file.empty() || load_crl(store, s.crl_file, why));
    ok = ok && store_in_date(s, store, why);
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;
    }
    cache_extensions(store);
    for (const std::string& ca : pki_cas_without_crl(store))
        config_warning(s.crl_file, 0, "no CRL of the CA %s: every client whose chain passes it is refused", ca.c_str());
    return store;
}

std::vector<std::string> pki_cas_without_crl(X509_STORE* store) {
    std::vector<std::string> out;
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store);
    if (!param || (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_CRL_CHECK) == 0) return out;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    const int count = sk_X509_OBJECT_num(objects);
    for (int i = 0; i < count; ++i) {
        X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (!ca) continue;
        bool has_crl = false;
        for (int k = 0; k < count && !has_crl; ++k) {
            X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, k));
            has_crl = crl && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca)) == 0;
        }
        if (has_crl) continue;
        char name[256] = "";
        X509_NAME_oneline(X509_get_subject_name(ca), name, sizeof name);
        out.emplace_back(name);
    }
    return out;
}

SSL_CTX* plix_make_server_context(const Settings& s, X509_STORE* clients, std::string* why) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *why = "cannot create the TLS context: " + failure_reason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, plix_password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<Settings*>(&s));
    // Users are named by their certificate's CN alone: only the configured CAs may
    // vouch for it, never the system's public roots.
    SSL_CTX_set1_cert_store(ctx, clients);
    bool ok =
        SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) == 1 || failed(why, "cert_file", s.cert_file);
    if (ok && SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A key of another certificate fails in the load already.
        unsigned long e = ERR_peek_error();
        if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            *why = "key_file " + s.key_file + " does not match cert_file " + s.cert_file;
            ok = false;
        } else {
            ok = failed(why, "key_file", s.key_file);
        }
    }
    if (ok && SSL_CTX_check_private_key(ctx) != 1) {
        *why = "key_file " + s.key_file + " does not match cert_file " + s.cert_file;
        ok = false;
    }
    if (ok && expired(why, "cert_file", s.cert_file, "expired on",
                      epoch_of(X509_get0_notAfter(SSL_CTX_get0_certificate(ctx)))))
        ok = false;
    if (ok) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, plix_verify_callback);
        SSL_CTX_set_verify_depth(ctx, 2);
        // Record buffers stay with a session while it is busy; an idle one gives them
        // back (Session::release_while_idle). A record is read with one system call,
        // not one for its header and one for the rest.
        SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TICKET);
        SSL_CTX_set_read_ahead(ctx, 1);
        if (SSL_CTX_set_cipher_list(ctx, s.cipher_list.c_str()) != 1) {
            ERR_clear_error();
            *why = "cipher_list " + s.cipher_list + " has no valid cipher";
            ok = false;
        }
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void pki_client_store_publish(X509_STORE* store) {
    X509_STORE* old;
    {
        std::lock_guard<std::mutex> guard(g_store_lock);
        old = g_store;
        g_store = store;
    }
    // Connections made with it hold references of their own.
    X509_STORE_free(old);
}

bool pki_client_store_attach(SSL* ssl) {
    std::lock_guard<std::mutex> guard(g_store_lock);
    return g_store && SSL_set1_verify_cert_store(ssl, g_store) == 1;
}

namespace {

std::mutex g_context_lock;
SSL_CTX* g_context = nullptr;

}  // namespace

void pki_server_context_publish(SSL_CTX* ctx) {
    if (ctx) SSL_CTX_up_ref(ctx);
    SSL_CTX* old;
    {
        std::lock_guard<std::mutex> guard(g_context_lock);
        old = g_context;
        g_context = ctx;
    }
    // Connections made with it hold references of their own.
    SSL_CTX_free(old);
}

SSL_CTX* pki_server_context_now() {
    std::lock_guard<std::mutex> guard(g_context_lock);
    if (g_context) SSL_CTX_up_ref(g_context);
    return g_context;
}

namespace {

// The earliest end of validity of the file's certificates, or of its CRLs' next updates.
void add_file_date(std::vector<PkiDate>* out, const char* setting, const std::string& file, bool crl) {
    if (file.empty()) return;
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return;
    int64_t earliest = 0;
    // A file of a few PEM blocks; the bound keeps a huge one from holding the caller.
    for (int n = 0; n < 1000; ++n) {
        int64_t when;
        if (crl) {
            X509_CRL* c = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
            if (!c) break;
            when = epoch_of(X509_CRL_get0_nextUpdate(c));
            X509_CRL_free(c);
        } else {
            X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
            if (!c) break;
            when = epoch_of(X509_get0_notAfter(c));
            X509_free(c);
        }
        if (when != 0 && (earliest == 0 || when < earliest)) earliest = when;
    }
    std::fclose(f);
    ERR_clear_error();  // the end of the file reads as an error
    if (earliest != 0) out->push_back(PkiDate{setting, file, earliest});
}

}  // namespace

std::vector<PkiDate> pki_dates_read(const Settings& s) {
    std::vector<PkiDate> dates;
    add_file_date(&dates, "cert_file", s.cert_file, false);
    add_file_date(&dates, "ca_file", s.ca_file, false);
    add_file_date(&dates, "crl_file", s.crl_file, true);
    return dates;
}

std::vector<std::string> pki_dates_soon(const std::vector<PkiDate>& dates, int64_t now) {
    constexpr int64_t kDay = 86400;
    std::vector<std::string> lines;
    for (const PkiDate& d : dates) {
        if (d.when <= now || d.when - now > 30 * kDay) continue;
        const bool crl = d.setting == "crl_file";
        lines.push_back(d.setting + " " + d.file + (crl ? " needs its next update by " : " expires on ") +
                        date_text(d.when) + " (in " + std::to_string((d.when - now) / kDay) + " days)");
    }
    return lines;
}

void pki_dates_note(std::vector<PkiDate> dates) {
    for (const std::string& line : pki_dates_soon(dates, static_cast<int64_t>(std::time(nullptr))))
        console_print(0, "** PLIX server: %s\n", line.c_str());
    pki_dates_publish(std::move(dates));
}

}  // namespace brix
