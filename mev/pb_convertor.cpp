/*
 * Fills a protobuf message from a packed C struct, walking the message's descriptor in declaration
 * order and reading the matching bytes through a moving cursor. struct2Pb checks its arguments,
 * struct2PbInternal fetches descriptor and reflection, and ConvertFields does the walk, recursing
 * into nested messages. Numbers take 4 or 8 bytes, bools 1, enums 4, singular strings and messages
 * an 8-byte pointer, and repeated fields other than strings a count and a pointer. There is no
 * padding between slots and no layout check, so the struct must follow the descriptor's field
 * order exactly.
 */
#include "mev/pb_convertor.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "mev/log.h"

namespace kova {
namespace mev {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The cursor moves by this fixed amount after a pointer is read, so the layout assumes 64-bit
// pointers.
const size_t kPointerSlot = 8;
// Eight bytes of element count followed by an eight-byte pointer to the elements.
const size_t kRepeatedSlot = 16;

// Slots are unaligned: read them byte-wise.
template <typename T>
T Read(const char* at) {
  T value;
  // A bool at offset 0 puts a following int64 at offset 1, where dereferencing a cast pointer
  // would be undefined behaviour; memcpy has no alignment requirement.
  std::memcpy(&value, at, sizeof(T));
  return value;
}

const char* ReadPointer(const char* at) { return Read<const char*>(at); }

// The enum value of `number`, or null with the warning.
const EnumValueDescriptor* EnumValue(const FieldDescriptor* field, int32_t number) {
  const EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
  if (!value) {
    KOVA_MEV_LOG(log_level::kWarning)
        .put("PbConvertor::struct2PbInternal: invalid enum value %d for %s", number, field->full_name().c_str());
  }
  return value;
}

// One singular numeric, bool or enum slot; false for an enum number without a value.
bool SetSingular(const char*& cursor, Message* msg, const Reflection* reflection, const FieldDescriptor* field) {
  // The cursor is the caller's own, so each case leaves it at the start of the next slot: an int32
  // at offset 0, a bool at 4 and a double at 5 move it to 13.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(msg, field, Read<int32_t>(cursor));
      cursor += 4;
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      reflection->SetInt64(msg, field, Read<int64_t>(cursor));
      cursor += 8;
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      reflection->SetUInt32(msg, field, Read<uint32_t>(cursor));
      cursor += 4;
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      reflection->SetUInt64(msg, field, Read<uint64_t>(cursor));
      cursor += 8;
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      reflection->SetDouble(msg, field, Read<double>(cursor));
      cursor += 8;
      return true;
    case FieldDescriptor::CPPTYPE_FLOAT:
      reflection->SetFloat(msg, field, Read<float>(cursor));
      cursor += 4;
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      // Read as a byte, so that any non-zero value counts as true; loading a bool object from a
      // byte other than 0 or 1 would be undefined.
      reflection->SetBool(msg, field, Read<uint8_t>(cursor) != 0);
      cursor += 1;
      return true;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const EnumValueDescriptor* value = EnumValue(field, Read<int32_t>(cursor));
      // An unknown number fails the whole conversion. The cursor stays on the bad slot, and fields
      // set earlier remain in the message.
      if (!value) return false;
      reflection->SetEnum(msg, field, value);
      cursor += 4;
      return true;
    }
    // Strings and messages are handled in ConvertFields and do not get here.
    default:
      return false;
  }
}

// The elements of a repeated numeric, bool or enum field; false for an enum number without a value.
bool AddRepeated(const char* elements, uint64_t count, Message* msg, const Reflection* reflection,
                 const FieldDescriptor* field) {
  // The elements lie back to back, so element i starts at i times its width: the int64 with index
  // 3 is at byte 24. Nothing here moves the struct's cursor; the caller steps over the slot.
  for (uint64_t i = 0; i < count; ++i) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        reflection->AddInt32(msg, field, Read<int32_t>(elements + 4 * i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        reflection->AddInt64(msg, field, Read<int64_t>(elements + 8 * i));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        reflection->AddUInt32(msg, field, Read<uint32_t>(elements + 4 * i));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        reflection->AddUInt64(msg, field, Read<uint64_t>(elements + 8 * i));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        reflection->AddDouble(msg, field, Read<double>(elements + 8 * i));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        reflection->AddFloat(msg, field, Read<float>(elements + 4 * i));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        reflection->AddBool(msg, field, Read<uint8_t>(elements + i) != 0);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const EnumValueDescriptor* value = EnumValue(field, Read<int32_t>(elements + 4 * i));
        // Elements added before the bad one stay in the field, so after a failure the message is
        // only partly filled.
        if (!value) return false;
        reflection->AddEnum(msg, field, value);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool IsNumeric(FieldDescriptor::CppType type) {
  // Bool and enum count as numeric here, because they too are stored as values in the slot and not
  // behind a pointer.
  return type != FieldDescriptor::CPPTYPE_STRING && type != FieldDescriptor::CPPTYPE_MESSAGE;
}

}  // namespace

void PbConvertor::getSize(const char* position, unsigned long& count) {
  // Reads eight bytes whatever the width of unsigned long, to match the count half of a repeated
  // slot.
  count = static_cast<unsigned long>(Read<uint64_t>(position));
}

bool PbConvertor::struct2Pb(const char* cStruct, const std::string& pbTypeName, Message* pbMsg) {
  if (!cStruct) {
    KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2Pb: invalid param cStruct %p", cStruct);
    return false;
  }
  KOVA_MEV_LOG(log_level::kDebug).put("PbConvertor::struct2Pb:pbTypeName %s", pbTypeName.c_str());
  // The generated pool knows only message types compiled into the program, and the name has to be
  // the full one, package included.
  const Descriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(pbTypeName);
  if (!descriptor) {
    KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2Pb: descriptor NULL");
    return false;
  }
  // Only the existence of the prototype is tested; the conversion below follows the descriptor of
  // `pbMsg` itself.
  if (!google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)) {
    KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2Pb: prototype NULL");
    return false;
  }
  if (!pbMsg) {
    KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2Pb: pbMsg NULL");
    return false;
  }
  // A local copy, because the conversion advances the cursor it is given by reference.
  const char* cursor = cStruct;
  if (!struct2PbInternal(cursor, pbMsg)) return false;
  // The result is `pbMsg`; this buffer ends with the call and serves only as a serialization check
  // and for the logged size.
  std::vector<char> buffer(pbMsg->ByteSizeLong());
  if (!pbMsg->SerializeToArray(buffer.data(), static_cast<int>(buffer.size()))) return false;
  KOVA_MEV_LOG(log_level::kDebug)
      .put("PbConvertor::struct2Pb: string %s serializedPbSize%lu", pbMsg->ShortDebugString().c_str(),
           static_cast<unsigned long>(buffer.size()));
  return true;
}

bool PbConvertor::struct2PbInternal(const char*& cursor, Message* pbMsg) {
  // Also catches a repeated message field whose count is not zero but whose element pointer is
  // null, since its first element is converted through here.
  if (!cursor || !pbMsg) {
    KOVA_MEV_LOG(log_level::kWarning)
        .put("PbConvertor::struct2PbInternal: invalid arguments %p %p", static_cast<const void*>(cursor),
             static_cast<const void*>(pbMsg));
    return false;
  }
  const Descriptor* descriptor = pbMsg->GetDescriptor();
  if (!descriptor) {
    KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2PbInternal: descriptor NULL");
    return false;
  }
  const Reflection* reflection = pbMsg->GetReflection();
  if (!reflection) {
    KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2PbInternal: reflection NULL");
    return false;
  }
  return ConvertFields(cursor, pbMsg, descriptor, reflection);
}

bool PbConvertor::ConvertFields(const char*& cursor, Message* pbMsg, const Descriptor* descriptor,
                                const Reflection* reflection) {
  const int fieldCount = descriptor->field_count();
  KOVA_MEV_LOG(log_level::kDebug).put("PbConvertor::struct2PbInternal: field_count %d", fieldCount);
  // Each pass consumes exactly the slot of its field. On failure the walk stops where it is and
  // leaves earlier fields set, so the caller has to discard the message.
  for (int i = 0; i < fieldCount; ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (!field) {
      KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2PbInternal: fieldDescriptor NULL");
      return false;
    }
    const FieldDescriptor::CppType type = field->cpp_type();
    KOVA_MEV_LOG(log_level::kDebug)
        .put("PbConvertor::struct2PbInternal: type %d, repeated %d, name %s", static_cast<int>(type),
             field->is_repeated() ? 1 : 0, field->name().c_str());
    if (!field->is_repeated()) {
      if (IsNumeric(type)) {
        if (!SetSingular(cursor, pbMsg, reflection, field)) return false;
      } else if (type == FieldDescriptor::CPPTYPE_STRING) {
        const char* text = ReadPointer(cursor);
        // A null pointer leaves the field unset. Other text has to be NUL-terminated, as the copy
        // ends at the first NUL.
        if (text) reflection->SetString(pbMsg, field, std::string(text));
        cursor += kPointerSlot;
      } else {
        KOVA_MEV_LOG(log_level::kDebug)
            .put("PbConvertor::struct2PbInternal: CPPTYPE_MESSAGE %p", static_cast<const void*>(cursor));
        const char* nested = ReadPointer(cursor);
        if (nested) {
          // The nested struct is walked with its own cursor; the outer one moves only past the
          // pointer, however large the nested struct is.
          const char* nestedCursor = nested;
          // MutableMessage marks the field as present even if everything in the nested struct is
          // zero, whereas a null pointer leaves it absent.
          if (!struct2PbInternal(nestedCursor, reflection->MutableMessage(pbMsg, field))) {
            KOVA_MEV_LOG(log_level::kWarning).put("PbConvertor::struct2PbInternal: failed to convert the struct");
            return false;
          }
        }
        cursor += kPointerSlot;
      }
      continue;
    }
    if (type == FieldDescriptor::CPPTYPE_STRING) continue;  // repeated strings take no slot
    unsigned long count = 0;
    getSize(cursor, count);
    if (IsNumeric(type)) {
      const char* elements = ReadPointer(cursor + 8);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("PbConvertor::struct2PbInternal: addr %p", static_cast<const void*>(elements));
      // For numeric elements a null pointer is treated as an empty field, even when the count is
      // not zero.
      if (count != 0 && elements && !AddRepeated(elements, count, pbMsg, reflection, field)) return false;
    } else {
      KOVA_MEV_LOG(log_level::kDebug).put("PbConvertor::struct2PbInternal: CPPTYPE_MESSAGE size %lu", count);
      if (count != 0) {
        const char* element = ReadPointer(cursor + 8);
        KOVA_MEV_LOG(log_level::kDebug)
            .put("PbConvertor::struct2PbInternal: CPPTYPE_MESSAGE addr %p", static_cast<const void*>(element));
        // The first element goes through struct2PbInternal for its null checks. `element` is
        // passed by reference, so afterwards it points at the second element.
        Message* first = reflection->AddMessage(pbMsg, field);
        if (!struct2PbInternal(element, first)) return false;
        // The other elements share the first one's type: its descriptor and reflection serve all.
        const Descriptor* elementType = first->GetDescriptor();
        const Reflection* elementReflection = first->GetReflection();
        // Each conversion leaves `element` at the start of the next one. With elements made of an
        // int32 and a double, 12 bytes each, they begin at 0, 12 and 24.
        for (unsigned long n = 1; n < count; ++n) {
          if (!ConvertFields(element, reflection->AddMessage(pbMsg, field), elementType, elementReflection)) {
            return false;
          }
        }
      }
    }
    // Applies to empty fields too: a repeated slot at offset 4 always puts the next field at 20.
    cursor += kRepeatedSlot;
  }
  return true;
}

}  // namespace mev
}  // namespace kova
