/*
 * Checks that the trust anchors are a large PEM text that begins with a certificate and contains
 * the test root.
 */
#include "net/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

TEST(TrustAnchors, HoldTheDebianBundleAndTheTestRoot) {
  auto pem = tavrel::net::trust_anchors_pem();
  EXPECT_GT(pem.size(), 100000u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  std::ifstream f(TAVREL_TEST_ROOT_PEM);
  std::stringstream root;
  root << f.rdbuf();
  EXPECT_NE(pem.find(root.str()), std::string_view::npos);
}
