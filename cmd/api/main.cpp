#include <cstdio>

#include "config/config.h"
#include "internal/router/router.h"

int main() {
  std::fputs("Rodando...\n", stdout);
  std::fflush(stdout);
  api::config::Load();
  api::router::Initialize();
  return 0;
}
