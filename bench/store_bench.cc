// One piece of a mail program's work on one store, for bench/run_bench.sh,
// which runs each (store, work) pair as a process of its own, in turns with
// the others, and takes the median time and the peak memory:
//
//   store_bench <store> <work> <directory> <messages>
//   store_bench --stores      lists the stores this build has
//
// store: library  the native message base, through the public interface,
//                 locking on (LibraryInit)
//        sqlite   one table, WAL, synchronous=OFF, one prepared statement
//        plain    write(2)/read(2) of the same bytes in one file (no posts)
// work:  write    create the store and write <messages> under one LockArea
//                 (SQLite: one transaction)
//        read     open the store and read every message in order: header,
//                 control information and text
//        post     2000 single messages into the store, each on its own
//                 (no LockArea; SQLite: one autocommit INSERT each)
//
// Every store gets the same generated messages, made on the fly (the same
// small cost in every column).  The program prints the messages it stored
// or read and a checksum of what it read, so that a short read shows.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area_filler.h"
#include "core/brevel.h"
#include "message_maker.h"

#ifdef BV_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace brevel::bench {
namespace {

constexpr uint64_t kSeed = 77;
constexpr uint32_t kPosts = 2000;
// Posts are numbered after the area's messages, so that their MSGIDs differ.
constexpr uint32_t kPostSerialBase = 10000000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t Checksum(uint64_t sum, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Every 64th byte and the length: enough to show a short or wrong read
  // without costing more than the read itself.
  for (size_t i = 0; i < size; i += 64) sum = sum * 31 + bytes[i];
  return sum * 31 + size;
}

// The header as the reference stores keep it: its bytes in memory.
std::string HeaderBytes(const MessageHeader& header) {
  std::string bytes(sizeof header, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// ---- the library ----

// Locking on, as every mail program that shares its areas runs: the
// library's exclusive sections then take the area's lock, as SQLite takes
// its file locks.
void StartLibrary() {
  InitRecord init;
  std::memset(&init, 0, sizeof init);
  if (LibraryInit(&init) != 0) Fail("LibraryInit failed");
}

int LibraryWrite(const std::string& dir, uint32_t count) {
  const std::string path = dir + "/area";
  AreaHandle* area = OpenArea(path.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  if (area == nullptr || area->ops->LockArea(area) != 0) Fail("cannot create " + path);
  MessageMaker maker(kSeed);
  for (uint32_t i = 1; i <= count; ++i) {
    if (!WriteGeneratedMessage(area, maker.Next(i))) Fail("write failed");
  }
  if (area->ops->UnlockArea(area) != 0 || area->ops->CloseArea(area) != 0) Fail("close failed");
  std::printf("%u written\n", count);
  return 0;
}

int LibraryRead(const std::string& dir) {
  const std::string path = dir + "/area";
  AreaHandle* area = OpenArea(path.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) Fail("cannot open " + path);
  std::vector<uint8_t> text(kLongestText + 1);
  std::vector<uint8_t> control(4096);
  uint64_t sum = 0;
  uint32_t read = 0;
  for (uint32_t n = 1; n <= area->num_msg; ++n) {
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, n);
    if (msg == nullptr) Fail("cannot open message " + std::to_string(n));
    MessageHeader header;
    const uint32_t text_length = area->ops->GetTextLength(msg);
    const uint32_t control_length = area->ops->GetControlLength(msg);
    if (text_length > text.size() || control_length > control.size()) Fail("message too long");
    if (area->ops->ReadMessage(msg, &header, 0, text_length, text.data(), control_length,
                               control.data()) != text_length) {
      Fail("short read of message " + std::to_string(n));
    }
    area->ops->CloseMessage(msg);
    sum = Checksum(Checksum(Checksum(sum, &header, sizeof header), control.data(), control_length),
                   text.data(), text_length);
    ++read;
  }
  area->ops->CloseArea(area);
  std::printf("%u read, checksum %llx\n", read, static_cast<unsigned long long>(sum));
  return 0;
}

int LibraryPost(const std::string& dir) {
  const std::string path = dir + "/area";
  AreaHandle* area = OpenArea(path.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) Fail("cannot open " + path);
  MessageMaker maker(kSeed + 1);
  for (uint32_t i = 0; i < kPosts; ++i) {
    if (!WriteGeneratedMessage(area, maker.Next(kPostSerialBase + i))) Fail("post failed");
  }
  if (area->ops->CloseArea(area) != 0) Fail("close failed");
  std::printf("%u posted\n", kPosts);
  return 0;
}

// ---- plain write(2)/read(2): each message as three lengths and its bytes ----

void WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd, bytes, size);
    if (done <= 0) Fail("write(2) failed");
    bytes += done;
    size -= static_cast<size_t>(done);
  }
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t done = ::read(fd, bytes, size);
    if (done < 0) Fail("read(2) failed");
    if (done == 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

int PlainWrite(const std::string& dir, uint32_t count) {
  const std::string path = dir + "/messages";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  MessageMaker maker(kSeed);
  std::string record;
  for (uint32_t i = 1; i <= count; ++i) {
    const GeneratedMessage message = maker.Next(i);
    const std::string header = HeaderBytes(message.header);
    const uint32_t lengths[3] = {static_cast<uint32_t>(header.size()),
                                 static_cast<uint32_t>(message.control.size() + 1),
                                 static_cast<uint32_t>(message.text.size())};
    record.assign(reinterpret_cast<const char*>(lengths), sizeof lengths);
    record += header;
    record.append(message.control.c_str(), lengths[1]);
    record += message.text;
    WriteAll(fd, record.data(), record.size());
  }
  if (::close(fd) != 0) Fail("close failed");
  std::printf("%u written\n", count);
  return 0;
}

int PlainRead(const std::string& dir) {
  const std::string path = dir + "/messages";
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("cannot open " + path);
  std::vector<char> bytes;
  uint64_t sum = 0;
  uint32_t read = 0;
  uint32_t lengths[3];
  while (ReadAll(fd, lengths, sizeof lengths)) {
    const size_t size = size_t{lengths[0]} + lengths[1] + lengths[2];
    bytes.resize(size);
    if (!ReadAll(fd, bytes.data(), size)) Fail("short read");
    sum = Checksum(Checksum(Checksum(sum, bytes.data(), lengths[0]), bytes.data() + lengths[0], lengths[1]),
                   bytes.data() + lengths[0] + lengths[1], lengths[2]);
    ++read;
  }
  ::close(fd);
  std::printf("%u read, checksum %llx\n", read, static_cast<unsigned long long>(sum));
  return 0;
}

// ---- SQLite ----

#ifdef BV_BENCH_SQLITE
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("cannot open " + path);
    Run("PRAGMA journal_mode=WAL");
    Run("PRAGMA synchronous=OFF");
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Run(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      Fail(std::string(sql) + ": " + text);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db_));
    return statement;
  }
  const char* Error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

void Insert(Database* db, sqlite3_stmt* insert, const GeneratedMessage& message) {
  const std::string header = HeaderBytes(message.header);
  sqlite3_bind_blob(insert, 1, header.data(), static_cast<int>(header.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert, 2, message.control.c_str(), static_cast<int>(message.control.size() + 1),
                    SQLITE_STATIC);
  sqlite3_bind_blob(insert, 3, message.text.data(), static_cast<int>(message.text.size()), SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) Fail(db->Error());
  sqlite3_reset(insert);
}

constexpr const char* kInsert = "INSERT INTO messages (header, control, text) VALUES (?, ?, ?)";

int SqliteWrite(const std::string& dir, uint32_t count) {
  const std::string path = dir + "/messages.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  Database db(path);
  db.Run("CREATE TABLE messages (id INTEGER PRIMARY KEY, header BLOB, control BLOB, text BLOB)");
  sqlite3_stmt* insert = db.Prepare(kInsert);
  MessageMaker maker(kSeed);
  db.Run("BEGIN");
  for (uint32_t i = 1; i <= count; ++i) Insert(&db, insert, maker.Next(i));
  db.Run("COMMIT");
  sqlite3_finalize(insert);
  std::printf("%u written\n", count);
  return 0;
}

int SqliteRead(const std::string& dir) {
  Database db(dir + "/messages.db");
  sqlite3_stmt* select = db.Prepare("SELECT header, control, text FROM messages ORDER BY id");
  uint64_t sum = 0;
  uint32_t read = 0;
  int step;
  while ((step = sqlite3_step(select)) == SQLITE_ROW) {
    for (int column = 0; column < 3; ++column) {
      const void* blob = sqlite3_column_blob(select, column);
      sum = Checksum(sum, blob, static_cast<size_t>(sqlite3_column_bytes(select, column)));
    }
    ++read;
  }
  if (step != SQLITE_DONE) Fail(db.Error());
  sqlite3_finalize(select);
  std::printf("%u read, checksum %llx\n", read, static_cast<unsigned long long>(sum));
  return 0;
}

int SqlitePost(const std::string& dir) {
  Database db(dir + "/messages.db");
  sqlite3_stmt* insert = db.Prepare(kInsert);
  MessageMaker maker(kSeed + 1);
  for (uint32_t i = 0; i < kPosts; ++i) Insert(&db, insert, maker.Next(kPostSerialBase + i));
  sqlite3_finalize(insert);
  std::printf("%u posted\n", kPosts);
  return 0;
}
#endif

int Run(const std::string& store, const std::string& work, const std::string& dir, uint32_t count) {
  if (store == "library") {
    StartLibrary();
    if (work == "write") return LibraryWrite(dir, count);
    if (work == "read") return LibraryRead(dir);
    if (work == "post") return LibraryPost(dir);
  } else if (store == "plain") {
    if (work == "write") return PlainWrite(dir, count);
    if (work == "read") return PlainRead(dir);
#ifdef BV_BENCH_SQLITE
  } else if (store == "sqlite") {
    if (work == "write") return SqliteWrite(dir, count);
    if (work == "read") return SqliteRead(dir);
    if (work == "post") return SqlitePost(dir);
#endif
  }
  Fail("no work '" + work + "' for store '" + store + "'");
}

}  // namespace
}  // namespace brevel::bench

int main(int argc, char** argv) {
  // The stores this build has, for the script.
  if (argc == 2 && std::strcmp(argv[1], "--stores") == 0) {
#ifdef BV_BENCH_SQLITE
    std::puts("library sqlite plain");
#else
    std::puts("library plain");
#endif
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_bench library|sqlite|plain write|read|post <directory> <messages>\n");
    return 2;
  }
  const long count = std::strtol(argv[4], nullptr, 10);
  if (count <= 0) {
    std::fprintf(stderr, "store_bench: bad message count %s\n", argv[4]);
    return 2;
  }
  return brevel::bench::Run(argv[1], argv[2], argv[3], static_cast<uint32_t>(count));
}
