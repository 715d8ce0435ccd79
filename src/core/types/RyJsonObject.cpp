#include "core/types/RyJsonObject.h"

#include <vector>

RyJsonObject::RyJsonObject(std::initializer_list<std::pair<RyString, RyJsonValue>> members)
{
    for (const auto& member : members)
        members_[member.first] = member.second;
}

RyJsonValue& RyJsonObject::operator[](const char* key)
{
    return members_[RyString(key)];
}

RyJsonValue& RyJsonObject::operator[](const std::string& key)
{
    return members_[RyString(key)];
}

RyJsonValue& RyJsonObject::operator[](const RyString& key)
{
    return members_[key];
}

const RyJsonValue& RyJsonObject::at(const char* key) const
{
    static const RyJsonValue kMissing;
    auto found = members_.find(RyString(key));
    return found == members_.end() ? kMissing : found->second;
}

const RyJsonValue& RyJsonObject::at(const std::string& key) const
{
    static const RyJsonValue kMissing;
    auto found = members_.find(RyString(key));
    return found == members_.end() ? kMissing : found->second;
}

const RyJsonValue& RyJsonObject::at(const RyString& key) const
{
    static const RyJsonValue kMissing;
    auto found = members_.find(key);
    return found == members_.end() ? kMissing : found->second;
}

bool RyJsonObject::contains(const char* key) const
{
    return members_.count(RyString(key)) != 0;
}

bool RyJsonObject::contains(const std::string& key) const
{
    return members_.count(RyString(key)) != 0;
}

bool RyJsonObject::contains(const RyString& key) const
{
    return members_.count(key) != 0;
}

void RyJsonObject::insert(const RyString& key, const RyJsonValue& value)
{
    // value may be a member of this object: copy before the slot is written.
    RyJsonValue copy(value);
    members_[key] = std::move(copy);
}

void RyJsonObject::insert(const RyString& key, RyJsonValue&& value)
{
    members_[key] = std::move(value);
}

bool RyJsonObject::remove(const RyString& key)
{
    return members_.erase(key) != 0;
}

void RyJsonObject::mergeFrom(const RyJsonObject& source)
{
    // A copy: source may be this object or lie inside it.
    const RyJsonObject incoming(source);
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        auto target = members_.find(it.base()->first);
        if (target != members_.end() && target->second.isObject() && it->isObject()) {
            RyJsonValue merged(target->second);
            merged.mergeFrom(*it);
            target->second = std::move(merged);
        } else {
            members_[it.base()->first] = *it;
        }
    }
}

void insertByPath(const RyString& key, const RyJsonValue& value, RyJsonObject& object)
{
    RyString slashed = key;
    slashed.replace(RyString("\\"), RyString("/"));
    std::vector<RyString> segments;
    for (const RyString& segment : slashed.split('/')) {
        if (!segment.isEmpty())
            segments.push_back(segment);
    }
    if (segments.empty())
        return;
    // value may lie inside object: copy it before the walk changes anything.
    RyJsonValue copy(value);
    RyJsonObject* current = &object;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        RyJsonValue& member = (*current)[segments[i]];
        if (!member.isObject() || !member.objectPointer())
            member = RyJsonValue(std::make_shared<RyJsonObject>());
        current = member.objectPointer().get();
    }
    (*current)[segments.back()] = std::move(copy);
}
