// Base64 text of a whole file.
#include "zorvcacheclient/file.h"

bool EncodeFileBase64(const char* path, std::string& out, unsigned long& mtime,
                      unsigned long& size) {
  (void)path;
  (void)out;
  (void)mtime;
  (void)size;
  return false;
}
