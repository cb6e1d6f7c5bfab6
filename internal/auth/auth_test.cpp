/*
 * Parses short policy texts and checks either the rules that For returns or the full error text.
 * An ASSERT on each parsed result comes first, so a wrong outcome ends the test before the result
 * is used.
 */
#include <gtest/gtest.h>

#include "internal/auth/policy.h"

namespace api::auth {
namespace {

// Spaces around entries and "=", and the empty entry after the last ";", must be accepted.
TEST(Policy, EntriesAndTheFallback) {
  const auto policy = Policy::Parse(
      " GET /imovel/listar = public ; GET /cliente/listar=funcionario,cliente;*=cliente;");
  ASSERT_TRUE(policy) << policy.error().text;
  EXPECT_TRUE(policy->For("GET", "/imovel/listar").open);
  const Rule& people = policy->For("GET", "/cliente/listar");
  EXPECT_FALSE(people.open);
  EXPECT_TRUE(people.Allows("funcionario"));
  EXPECT_TRUE(people.Allows("cliente"));
  // The path is listed for GET only, so POST falls to the "*" entry.
  EXPECT_FALSE(policy->For("POST", "/imovel/listar").Allows("funcionario")) << "the fallback";
  EXPECT_TRUE(policy->For("POST", "/imovel/listar").Allows("cliente"));
}

TEST(Policy, WithoutAFallbackOtherRoutesAreForEmployees) {
  const auto policy = Policy::Parse("GET /imovel/listar=public");
  ASSERT_TRUE(policy);
  const Rule& other = policy->For("POST", "/cliente/cadastrar");
  EXPECT_FALSE(other.open);
  EXPECT_TRUE(other.Allows("funcionario"));
  EXPECT_FALSE(other.Allows("cliente"));
}

TEST(Policy, WhatDoesNotRead) {
  // An empty role list, as in "GET /x=", still counts as one role with an empty name.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"GET /x", "\"GET /x\" has no \"=\""},
      {"GET /x=admin", "unknown role \"admin\" in \"GET /x=admin\""},
      {"GET /x=", "unknown role \"\" in \"GET /x=\""},
      {"GET /x=public;GET /x=cliente", "\"GET /x\" is named twice"},
      {"*=public;*=cliente", "\"*\" is named twice"},
  };
  for (const auto& c : cases) {
    const auto policy = Policy::Parse(c.text);
    ASSERT_FALSE(policy) << c.text;
    EXPECT_EQ(policy.error().text, c.why);
  }
}

}  // namespace
}  // namespace api::auth
