// Build step: converts the o200k_base encoder file of the tiktoken npm package into the
// rank table blob the program carries (rank_table.h). Usage: rank_table_gen IN.json OUT
// The output is replaced whole (written beside it, then renamed), so an interrupted
// build never leaves half a table for the assembler to carry.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "metrics/tokenizer/rank_table.h"

namespace {

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rank_table_gen ENCODER.json OUT\n";
    return 2;
  }
  std::string text;
  if (!readFile(argv[1], text)) {
    std::cerr << "rank_table_gen: cannot read " << argv[1] << " (run npm ci)\n";
    return 1;
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("bpe_ranks") ||
      !doc["bpe_ranks"].is_string()) {
    std::cerr << "rank_table_gen: " << argv[1] << " holds no bpe_ranks text\n";
    return 1;
  }
  auto blob = qov::metrics::tokenizer::BuildRankTable(doc["bpe_ranks"].get<std::string>());
  if (!blob) {
    std::cerr << "rank_table_gen: " << blob.error().Message() << "\n";
    return 1;
  }
  auto table = qov::metrics::tokenizer::RankTable::Open(*blob);
  if (!table) {
    std::cerr << "rank_table_gen: " << table.error().Message() << "\n";
    return 1;
  }
  if (qov::base::Error err = table->Verify()) {
    std::cerr << "rank_table_gen: " << err.Message() << "\n";
    return 1;
  }
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(blob->data(), static_cast<std::streamsize>(blob->size()));
    if (!out) {
      std::cerr << "rank_table_gen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "rank_table_gen: cannot rename " << tmp << "\n";
    return 1;
  }
  return 0;
}
