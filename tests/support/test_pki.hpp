// A test CA and a server certificate it signed for 127.0.0.1, ::1 and localhost, made at run time
// with OpenSSL, so no key is ever committed. Fakes of outside services serve TLS with it; the
// program trusts the CA through PELLOMARIX_EXTRA_CA_FILE.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace pm::test {

struct TestPki {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
// `dns_names` are further names the server certificate holds.
TestPki make_loopback_pki(const std::filesystem::path& dir, const std::vector<std::string>& dns_names = {});

} // namespace pm::test
