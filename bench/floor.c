/* floor IN [OUT]: the least any tool can do with a file it signs or checks,
 * in one pass: read IN in 1 MiB blocks and SHA-256 it (OpenSSL, as our code
 * does) and, with OUT, write each block to OUT and fsync it before closing.
 * The benchmarks give every time as a multiple of this floor's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: floor IN [OUT]\n");
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  int out = argc == 3 ? open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
  if (in < 0 || (argc == 3 && out < 0)) {
    perror("floor");
    return 1;
  }
  enum { BLOCK = 1 << 20 };
  unsigned char* buffer = malloc(BLOCK);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!buffer || !ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) != 1) return 1;
  ssize_t n;
  while ((n = read(in, buffer, BLOCK)) > 0) {
    EVP_DigestUpdate(ctx, buffer, (size_t)n);
    if (out >= 0 && write_all(out, buffer, (size_t)n) != 0) {
      perror("floor");
      return 1;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  if (n < 0 || (out >= 0 && (fsync(out) != 0 || close(out) != 0))) {
    perror("floor");
    return 1;
  }
  for (unsigned int i = 0; i < len; ++i) printf("%02x", md[i]);
  printf("\n");
  EVP_MD_CTX_free(ctx);
  free(buffer);
  close(in);
  return 0;
}
