// Entry point. The desktop shell and the stdio proxy mode attach here.
#include <cstdio>

int main() {
  std::printf("Tolvane %s\n", TVL_VERSION);
  return 0;
}
