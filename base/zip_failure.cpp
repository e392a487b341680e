/*
 * Builds failure texts from libzip errors by joining a Portuguese sentence chosen by code with the
 * library's own wording. The overloads for an archive and an entry only fetch the error object and
 * pass it on, while the open variants start from a bare code because no archive exists yet to ask.
 */
#include "base/zip_failure.h"

#include <string>
#include <string_view>

namespace quorvel {
namespace {

// Codes that mean the same to a user share one sentence, and an unlisted code gets the general
// one.
std::string_view sentenceOf(int code) {
  switch (code) {
    case ZIP_ER_MULTIDISK: return "ZIP dividido em várias partes não é suportado";
    case ZIP_ER_RENAME:
    case ZIP_ER_CLOSE:
    case ZIP_ER_WRITE:
    case ZIP_ER_TMPOPEN: return "falha ao gravar o ZIP";
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
    case ZIP_ER_TELL: return "falha ao ler o ZIP";
    case ZIP_ER_CRC: return "o conteúdo do ZIP não confere com a sua soma de verificação";
    case ZIP_ER_NOENT: return "arquivo não encontrado";
    case ZIP_ER_EXISTS: return "o arquivo já existe";
    case ZIP_ER_OPEN: return "não foi possível abrir o arquivo";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "os dados compactados do ZIP estão corrompidos";
    case ZIP_ER_MEMORY: return "memória insuficiente";
    case ZIP_ER_COMPNOTSUPP: return "método de compressão não suportado";
    case ZIP_ER_EOF: return "o ZIP terminou antes do esperado";
    case ZIP_ER_NOZIP: return "o arquivo não é um ZIP";
    case ZIP_ER_INCONS: return "o ZIP está corrompido";
    case ZIP_ER_ENCRNOTSUPP: return "método de criptografia não suportado";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "o ZIP é protegido por senha";
    default: return "falha no ZIP";
  }
}

}  // namespace

std::string zipFailureText(zip_error_t* error) {
  // -1 matches no case, so a null error yields the general sentence with no library text after it.
  if (!error) return std::string(sentenceOf(-1));
  return std::string(sentenceOf(zip_error_code_zip(error))) + ": " + zip_error_strerror(error);
}

std::string zipFailureText(zip_t* archive) { return zipFailureText(archive ? zip_get_error(archive) : nullptr); }

std::string zipFailureText(zip_file_t* file) { return zipFailureText(file ? zip_file_get_error(file) : nullptr); }

std::string zipOpenErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied before the fini below, because the returned pointer can refer to memory the error
  // object owns.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string zipOpenFailureText(int code) { return std::string(sentenceOf(code)) + ": " + zipOpenErrorText(code); }

}  // namespace quorvel
