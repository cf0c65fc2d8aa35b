// Keeps the terrain library non-empty until its first source lands.
namespace hilvan {}
