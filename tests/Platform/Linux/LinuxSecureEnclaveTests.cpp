#include <gtest/gtest.h>

#include "Platform/Linux/LinuxSecureEnclave.h"

using namespace orvo;

TEST(LinuxSecureEnclave, IsNeverAvailableAndRefusesEveryKeyOperation) {
    auto enclave = std::make_shared<LinuxSecureEnclave>();
    EXPECT_FALSE(SecureEnclaveP256Signer::isAvailable(*enclave));
    auto expectUnavailable = [](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "succeeded";
        } catch (const SignerError& e) {
            EXPECT_EQ(e.code(), SignerError::Code::unavailable);
        }
    };
    expectUnavailable([&] { SecureEnclaveP256Signer::generate(enclave); });
    expectUnavailable([&] { SecureEnclaveP256Signer(enclave, Bytes{1, 2, 3}); });
    expectUnavailable([&] { enclave->generateKey(); });
    expectUnavailable([&] { enclave->sign(Bytes{1}, Bytes{2}); });
}
