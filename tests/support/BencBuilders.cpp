#include "support/BencBuilders.h"

BencEntity Int(int32_t value) {
  BencEntity entity;
  entity.SetInt(value);
  return entity;
}

BencEntity Int64(int64_t value) {
  BencEntity entity;
  entity.SetInt64(value);
  return entity;
}

BencEntity Bool(bool value) {
  BencEntity entity;
  entity.SetBool(value);
  return entity;
}

BencEntity Double(double value) {
  BencEntity entity;
  entity.SetDouble(value);
  return entity;
}

BencEntity Str(const std::string& text) {
  BencEntity entity;
  entity.SetString(text.data(), text.size());
  return entity;
}
