-- Builds and walks binary trees of tables: short-lived nodes by the million
-- and one long-lived tree, the interpreter allocating all the way.
local function bottomUp(depth)
  if depth == 0 then return {} end
  depth = depth - 1
  return { bottomUp(depth), bottomUp(depth) }
end

local function check(tree)
  if tree[1] then return 1 + check(tree[1]) + check(tree[2]) end
  return 1
end

local maxDepth = tonumber(ARG) or 15
local longLived = bottomUp(maxDepth)
local total = 0
for depth = 4, maxDepth, 2 do
  local iterations = 2 ^ (maxDepth - depth + 4)
  for _ = 1, iterations do total = total + check(bottomUp(depth)) end
  frame()
end
print(total + check(longLived))
