// The written files and the stored identity must be one identity: the
// router and the other proxies are compared on that premise.
#include "devstack/bench_identity.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "devstack/ca.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/store.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace devstack::bench_identity {
namespace {

namespace fs = std::filesystem;
namespace ossl = tarnwheel::openssl;

// A file that cannot be opened gives an empty string, which shows up later as a wrong certificate
// count or a null key.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads blocks in order until the parser returns null, at the end of the text or at a block it
// cannot read, so callers check the count. Each certificate is owned by the returned vector.
std::vector<ossl::x509_ptr> certificates(std::string_view pem) {
  std::vector<ossl::x509_ptr> out;
  ossl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  return out;
}

ossl::evp_pkey_ptr private_key(std::string_view pem) {
  ossl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::evp_pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool same(const X509& a, const X509& b) { return X509_cmp(&a, &b) == 0; }

class BenchIdentity : public ::testing::Test {
 protected:
  // The server root comes from an authority of its own, so mixing it up with the client root would
  // show in the comparisons.
  void SetUp() override {
    auto server = ca::Authority::create(now_ - 86'400);
    ASSERT_TRUE(server);
    server_root_ = server->root_pem();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // `make` reads it.
    std::ofstream(pki_dir() / "server-root.pem") << server_root_;
  }
  fs::path pki_dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir_.path() / "data"; }

  tarnwheel::testing::TempDir dir_;
  // The real clock is needed because OpenSSL checks validity against the current time.
  std::int64_t now_ = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string server_root_;
};

TEST_F(BenchIdentity, FilesAndStoreHoldOneIdentity) {
  const auto made = make(pki_dir(), data_dir(), now_);
  ASSERT_TRUE(made);

  const auto roots = certificates(slurp(pki_dir() / "client-root.pem"));
  const auto intermediates = certificates(slurp(pki_dir() / "client-int.pem"));
  const auto leaves = certificates(slurp(pki_dir() / "client-leaf.pem"));
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(intermediates.size(), 1u);
  ASSERT_EQ(leaves.size(), 1u);

  // The leaf chains to the written root through the written intermediate,
  // for client authentication.
  ossl::x509_store_ptr anchors(X509_STORE_new());
  ASSERT_EQ(X509_STORE_add_cert(anchors.get(), roots[0].get()), 1);
  std::unique_ptr<STACK_OF(X509), ossl::fn_deleter<ossl::detail::free_x509_stack>> untrusted(sk_X509_new_null());
  // The intermediate is offered only as untrusted, so verification must build the path through it
  // to the one anchor.
  ASSERT_EQ(sk_X509_push(untrusted.get(), intermediates[0].get()), 1);
  std::unique_ptr<X509_STORE_CTX, ossl::fn_deleter<X509_STORE_CTX_free>> verify(X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(verify.get(), anchors.get(), leaves[0].get(), untrusted.get()), 1);
  // Set after the init call, which would otherwise reset it.
  X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_CLIENT);
  EXPECT_EQ(X509_verify_cert(verify.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify.get()));

  // The chain is leaf then intermediate; the combined file adds the leaf's key.
  const auto chain = certificates(slurp(pki_dir() / "client-chain.pem"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(same(*chain[0], *leaves[0]));
  EXPECT_TRUE(same(*chain[1], *intermediates[0]));
  const std::string key_pem = slurp(pki_dir() / "client-leaf.key");
  const std::string combined = slurp(pki_dir() / "client-combined.pem");
  // Compared as bytes, so stray text or a missing newline between the blocks fails too.
  EXPECT_EQ(combined, slurp(pki_dir() / "client-chain.pem") + key_pem);
  const auto key = private_key(key_pem);
  ASSERT_TRUE(key);
  // Shows that the key file belongs to the leaf, which comparing files with each other could not.
  EXPECT_EQ(X509_check_private_key(leaves[0].get(), key.get()), 1);

  const auto s_time = certificates(slurp(pki_dir() / "s_time-ca.pem"));
  ASSERT_EQ(s_time.size(), 2u);
  // The server root must come first, and it must be the one the fixture wrote, carried over
  // unchanged.
  EXPECT_TRUE(same(*s_time[0], *certificates(server_root_)[0]));
  EXPECT_TRUE(same(*s_time[1], *intermediates[0]));

  for (const char* name : {"client-leaf.key", "client-combined.pem"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((pki_dir() / name).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The store, trusting only the written root, holds the same certificate and key.
  auto trust = router_identity::crypto::IdentityTrust::create(slurp(pki_dir() / "client-root.pem"));
  ASSERT_TRUE(trust);
  // The store object inside `make` is gone by now, so this one has to find the login in the data
  // directory.
  auto store = router_identity::store::IdentityStore::for_runtime(data_dir(), std::move(*trust));
  ASSERT_TRUE(store);
  const auto snapshot = store->snapshot(now_);
  // The first test is for a failed read and the second for an absent snapshot; both must pass
  // before the dereferences below.
  ASSERT_TRUE(snapshot && *snapshot);
  const auto& active = *(*snapshot)->active;
  EXPECT_EQ(active.certificate.certificate_pem.view(), slurp(pki_dir() / "client-leaf.pem"));
  EXPECT_EQ(active.key.private_key_pem.view(), key_pem);
  EXPECT_EQ(active.certificate.serial.view(), made->serial);
  EXPECT_EQ(active.certificate.not_after, made->not_after);
  // The proxies are handed the certificate for weeks of runs.
  EXPECT_GE(made->not_after - now_, 29 * 86'400);
}

// Removes the file the fixture wrote. The absent data directory shows that `make` stopped before
// setting up the store, not just before writing the PEM files.
TEST_F(BenchIdentity, WithoutServerRootNothingIsWritten) {
  fs::remove(pki_dir() / "server-root.pem");
  const auto made = make(pki_dir(), data_dir(), now_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), Error::Io);
  EXPECT_FALSE(fs::exists(pki_dir() / "client-leaf.pem"));
  EXPECT_FALSE(fs::exists(data_dir()));
}

}  // namespace
}  // namespace devstack::bench_identity
