#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/RunningProgram.h"
#include "support/TempFolder.h"

// tests/support/http-responder.py on 127.0.0.1 in a folder of its own: the
// other side of the HTTP client's tests, which records every request byte
// for byte. Stopped when the object goes.
class HttpResponder {
 public:
  // mode and answer as the script's usage says.
  HttpResponder(const std::string& mode, const std::string& answer);
  ~HttpResponder();

  // The port once it listens; 0, failing the test, when it does not.
  int Port();
  std::string Url(const std::string& path);
  // Everything recorded so far.
  std::string Requests() const;
  // The folder of its files (hostile-listings, hostile-pages).
  std::string Folder() const { return folder_.Path(); }
  int Accepted() const;
  int Held() const;
  // Held answers go out.
  void Release();
  // In mode proxy: the requests whose target contains text are refused from
  // now on; the empty text refuses none.
  void Refuse(const std::string& text);
  // In mode proxy: the requests of that method ("HEAD") go on to the
  // service though their target is refused; "" passes none.
  void Pass(const std::string& method);
  // In mode proxy: the requests whose target contains text get no answer
  // while it stays set; the empty text stalls none.
  void Stall(const std::string& text);
  // In mode proxy: request bodies are read at readRate bytes a second, the
  // service's answers passed on at answerRate (0: as fast as they come).
  void SetRates(int64_t readRate, int64_t answerRate);

 private:
  std::string ReadFile(const std::string& name) const;

  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};
