#include "logs/swappable_writer.h"

#include <unistd.h>

#include <mutex>

namespace ovel::logs {

std::shared_ptr<SwappableWriter> NewSwappableWriter() {
  return std::make_shared<swappableWriter>(std::make_shared<base::FdWriter>(STDOUT_FILENO));
}

void swappableWriter::Swap(std::shared_ptr<base::LogWriter> target) {
  std::shared_ptr<base::LogWriter> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(writer_, std::move(target));
  }
  // `old` dies here, outside the lock: a file it may own is closed after no write can reach it.
}

base::Error swappableWriter::Write(std::string_view line) {
  std::shared_lock lock(mu_);
  if (!writer_) return base::Error::New("writer is nil");
  return writer_->Write(line);
}

}  // namespace ovel::logs
