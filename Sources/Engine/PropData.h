// Binding of the property tree to the configuration document: finding a component's element, building
// properties from its PropGroup and Prop children, and writing them back into the elements they came from.
#pragma once

#include "Interfaces/TzBNode.h"
#include "Interfaces/TzGUID.h"
#include "Property.h"

// The user data that ties a property to the element it was read from (or to nothing: written nowhere).
class CPropData final : public CProperty::IData
{
public:
    // Takes its own reference on the element.
    explicit CPropData(Tz::IBNode* element);

    void Release() override;

    Tz::IBNode* Get_Node() const { return m_element; }

private:
    ~CPropData() override;

    Tz::IBNode* m_element;
};

namespace PropBinding
{
// The Element of the component with this GUID, with one reference for the caller; created under Root (with
// Name and the upper-case GUID text) when there is none. Null when the GUID or document is missing, the document
// has no Root, or the element cannot be created (then *appendFailed is set when given).
Tz::IBNode* Get_Node(IBDoc* document, const GUID* guid, const char* name, bool* appendFailed = nullptr);

// Builds one property per PropGroup and Prop child of the element under the group (groups first, each in
// document order) and binds each to its element. 0 when an argument is missing, else 1.
int Load_Properties(Tz::IBNode* element, CProperty* group);

// Writes the property and everything below it into the document in memory. 0 when the property is null, else 1.
int Save_Properties(CProperty* property);
} // namespace PropBinding
