// The libraries' refusals read as a sentence of ours with their own text after it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <string>

#include "base/curl_failure.h"
#include "base/file_io.h"
#include "base/zip_failure.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

TEST(CurlFailureText, IsOurSentenceThenLibcurlsWords) {
  EXPECT_EQ(curlFailureText(CURLE_COULDNT_CONNECT), "não foi possível conectar ao servidor: Couldn't connect to server");
  EXPECT_EQ(curlFailureText(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x.invalid"),
            "não foi possível encontrar o servidor: Could not resolve host: x.invalid");
  EXPECT_EQ(curlFailureText(CURLE_OPERATION_TIMEDOUT), "tempo limite esgotado: Timeout was reached");
  // A rare code still gets a sentence, and its own text as the cause.
  EXPECT_EQ(curlFailureText(CURLE_TFTP_NOTFOUND), std::string("falha na transferência: ") + curl_easy_strerror(CURLE_TFTP_NOTFOUND));

  // As a real transfer to a closed port gives it.
  const int port = test::freeLoopbackPort();
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  char detail[CURL_ERROR_SIZE] = {};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  ASSERT_EQ(rc, CURLE_COULDNT_CONNECT);
  const std::string text = curlFailureText(rc, detail);
  EXPECT_TRUE(text.starts_with("não foi possível conectar ao servidor: Failed to connect to 127.0.0.1 port " +
                               std::to_string(port)))
      << text;
}

TEST(ZipFailureText, IsOurSentenceThenLibzipsWords) {
  EXPECT_EQ(zipOpenFailureText(ZIP_ER_NOZIP), "o arquivo não é um ZIP: Not a zip archive");
  EXPECT_TRUE(zipOpenFailureText(ZIP_ER_INCONS).starts_with("o ZIP está corrompido: ")) << zipOpenFailureText(ZIP_ER_INCONS);
  EXPECT_EQ(zipFailureText(static_cast<zip_error_t*>(nullptr)), "falha no ZIP");

  // A file that is no ZIP, opened as libzip opens it.
  TempDir dir;
  const auto path = dir.path() / "nada.zip";
  ASSERT_TRUE(writeFile(path, std::string(100, 'x')));
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  ASSERT_EQ(archive, nullptr);
  EXPECT_EQ(zipOpenFailureText(code), "o arquivo não é um ZIP: Not a zip archive");
  archive = zip_open((dir.path() / "falta.zip").c_str(), ZIP_RDONLY, &code);
  ASSERT_EQ(archive, nullptr);
  EXPECT_EQ(zipOpenFailureText(code), "arquivo não encontrado: No such file");
}

}  // namespace
}  // namespace quorvel
