// The files of the PLIX server's certificates as the settings name them: the CAs and
// the revocation list that client certificates are checked against, and the server's
// own certificate and key. Every failure names the setting and the file it tried.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/tls_dates.h"

namespace brix {

// A store of ca_file and ca_dir, and of crl_file when it is set (a client certificate
// on that list is then refused); nullptr with the reason in *why.
X509_STORE* pki_client_store_load(const Settings& settings, std::string* why);

// The CAs of the store (ca_file; a ca_dir is read lazily and not listed) that have no
// CRL in it, by their one-line subject names: with crl_file set every client whose
// chain passes one of them is refused. Empty when the store checks no CRL.
std::vector<std::string> pki_cas_without_crl(X509_STORE* store);

// The server's TLS context on cert_file, key_file (decrypted with password) and
// cipher_list, verifying clients against the store; nullptr with the reason in *why.
SSL_CTX* plix_make_server_context(const Settings& settings, X509_STORE* clients, std::string* why);

// The store that new handshakes verify clients against: the caller's reference passes
// to it, and the store it replaces is let go once no connection holds it.
void pki_client_store_publish(X509_STORE* store);
// Gives a new connection the store published now, so that a reload never changes a
// handshake under way; false when none is published.
bool pki_client_store_attach(SSL* ssl);

// The server context that new connections take: published at start and again when a
// reload renewed the certificate. publish takes its own reference; now returns one that
// the caller frees (nullptr before the first publication).
void pki_server_context_publish(SSL_CTX* ctx);
SSL_CTX* pki_server_context_now();

// The dates of cert_file, ca_file and crl_file as the settings name them; a file that
// cannot be read is left out (its load says why).
std::vector<PkiDate> pki_dates_read(const Settings& settings);
// One line for each date that passes within 30 days after now ("cert_file F expires
// on D (in N days)"), for an operator to renew in time.
std::vector<std::string> pki_dates_soon(const std::vector<PkiDate>& dates, int64_t now);
// Publishes the dates of the files just taken into use and warns on channel 0 of
// those that pass soon.
void pki_dates_note(std::vector<PkiDate> dates);

}  // namespace brix
