/*
 * Turns a libcurl result code into one line of text: a Portuguese sentence picked by a switch, a
 * colon, then the technical cause. The cause is the caller's detail when there is one, else
 * libcurl's own text for the code. Nothing is kept between calls.
 */
#include "base/curl_failure.h"

#include <curl/curl.h>

namespace quorvel {
namespace {

// The codes a fetch meets in practice; the rarer ones share the last sentence.
std::string_view sentenceOf(CURLcode code) {
  // The sentences are string literals, so the returned view stays valid after the call. CURLE_OK
  // has no case and would get the default text, so the code passed in should be that of a failure.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "protocolo não suportado";
    case CURLE_URL_MALFORMAT: return "endereço mal formado";
    case CURLE_COULDNT_RESOLVE_PROXY: return "não foi possível encontrar o proxy";
    case CURLE_COULDNT_RESOLVE_HOST: return "não foi possível encontrar o servidor";
    case CURLE_COULDNT_CONNECT: return "não foi possível conectar ao servidor";
    case CURLE_WEIRD_SERVER_REPLY: return "o servidor respondeu de um jeito inesperado";
    case CURLE_REMOTE_ACCESS_DENIED: return "o servidor negou o acesso";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return "falha no protocolo HTTP";
    case CURLE_PARTIAL_FILE: return "a resposta terminou antes do fim anunciado";
    // libcurl reports this code only when the transfer was set to fail on HTTP error statuses;
    // otherwise a 404 counts as a finished transfer.
    case CURLE_HTTP_RETURNED_ERROR: return "o servidor respondeu com erro";
    case CURLE_WRITE_ERROR: return "falha ao guardar a resposta";
    case CURLE_READ_ERROR: return "falha ao ler o corpo do pedido";
    case CURLE_OUT_OF_MEMORY: return "memória insuficiente";
    case CURLE_OPERATION_TIMEDOUT: return "tempo limite esgotado";
    case CURLE_SSL_CONNECT_ERROR: return "falha ao estabelecer a conexão segura";
    case CURLE_ABORTED_BY_CALLBACK: return "transferência interrompida";
    case CURLE_TOO_MANY_REDIRECTS: return "redirecionamentos demais";
    case CURLE_GOT_NOTHING: return "o servidor fechou a conexão sem responder";
    case CURLE_SEND_ERROR: return "falha ao enviar dados pela rede";
    case CURLE_RECV_ERROR: return "falha ao receber dados pela rede";
    case CURLE_PEER_FAILED_VERIFICATION: return "o certificado do servidor não foi aceito";
    case CURLE_BAD_CONTENT_ENCODING: return "codificação da resposta não suportada";
    case CURLE_FILESIZE_EXCEEDED: return "a resposta excede o tamanho permitido";
    case CURLE_SSL_CACERT_BADFILE: return "não foi possível ler as autoridades certificadoras do sistema";
    case CURLE_LOGIN_DENIED: return "o servidor recusou o login";
    case CURLE_PROXY: return "falha no proxy";
    default: return "falha na transferência";
  }
}

}  // namespace

std::string curlFailureText(int code, std::string_view detail) {
  const auto c = static_cast<CURLcode>(code);
  std::string out(sentenceOf(c));
  out += ": ";
  // CURLE_OPERATION_TIMEDOUT with no detail gives "tempo limite esgotado: Timeout was reached".
  if (!detail.empty()) out += detail;
  else out += curl_easy_strerror(c);
  return out;
}

}  // namespace quorvel
